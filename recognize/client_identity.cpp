#include "recognize/client_identity.h"

#include <sys/utsname.h>

#include "foundation/version.h"

namespace mwk::recognize {

std::string platform_tag_for(std::string_view system, std::string_view machine) {
  if (system.starts_with("Windows")) return "win";
  if (system == "Darwin") return machine == "arm64" ? "mac-arm" : "mac-intel";
  return "other";
}

std::string platform_tag() {
  struct utsname u {};
  if (uname(&u) != 0) return "other";
  return platform_tag_for(u.sysname, u.machine);
}

std::string client_header() { return platform_tag() + "/" + APP_VERSION; }

}  // namespace mwk::recognize
