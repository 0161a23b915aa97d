#include "office/substitute_platform.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "foundation/errors.h"
#include "foundation/log.h"

extern char** environ;

namespace mwk::office {

SubstitutePlatform::SubstitutePlatform(std::function<void(const std::filesystem::path&)> opener)
    : opener_(std::move(opener)) {}

std::uintptr_t SubstitutePlatform::dispatch(const std::string&) { throw HostCallError(MK_E_UNAVAILABLE, NO_COM_TEXT); }
std::uintptr_t SubstitutePlatform::get_active_object(const std::string&) {
  throw HostCallError(MK_E_UNAVAILABLE, NO_COM_TEXT);
}
std::uintptr_t SubstitutePlatform::accessible_object(WindowHandle) { throw HostCallError(MK_E_UNAVAILABLE, NO_COM_TEXT); }

std::uint32_t SubstitutePlatform::current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uintptr_t SubstitutePlatform::open_key(RegistryRoot, const std::string&) {
  throw std::ios_base::failure(NO_REGISTRY_TEXT);
}
std::string SubstitutePlatform::query_value(std::uintptr_t, const std::string&) {
  throw std::ios_base::failure(NO_REGISTRY_TEXT);
}

void SubstitutePlatform::run_desktop_opener(const std::filesystem::path& path) {
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  std::string target = path.string();
  char* argv[] = {const_cast<char*>(opener), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) != 0) {
    log::get("mwk.app")->warn("打不开文件：{} 没有运行", opener);
    return;
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

Platform& PlatformSlot::get() const {
  if (!platform_) throw std::logic_error("platform layer not installed");
  return *platform_;
}

bool PlatformSlot::install_substitute(bool running_on_windows) {
  if (running_on_windows || platform_) return false;
  platform_ = std::make_unique<SubstitutePlatform>();
  return true;
}

}  // namespace mwk::office
