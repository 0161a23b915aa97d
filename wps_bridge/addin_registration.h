// Registers the add-in in WPS's add-in lists, once for the presentation program ("wpp") and once
// for the writer ("wps"), pointing at /wpsbridge/addin/wpp/ and /wpsbridge/addin/wps/ on the
// service's port (the add-in takes its program from that address). Two lists are
// written in every add-in folder: `jsplugins.xml`, which the suite honours only when its oem.ini
// allows JS add-ins, and `publish.xml` (entries marked enable="enable_dev"), which the personal
// editions read. WPS reads the lists only when it starts, so a list is rewritten only when its
// text would change (a new port), and other add-ins' entries are kept as they were.
//
// The places are a plain function of the inputs (platform, home folder, system root, search
// path), so that the macOS and Linux rules are both testable here. Nothing here fails the
// service: problems are logged and the other lists are still written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mwk::wps_bridge {

inline constexpr const char* ADDIN_NAME = "mathwick";

// One add-in list file of a folder.
struct AddinList {
  const char* file;
  bool enable_dev;  // entries carry enable="enable_dev"
};
inline constexpr AddinList JSPLUGINS_LIST{"jsplugins.xml", false};
inline constexpr AddinList PUBLISH_LIST{"publish.xml", true};
inline constexpr AddinList ADDIN_LISTS[] = {JSPLUGINS_LIST, PUBLISH_LIST};

struct RegistrationPlace {
  enum class Platform { macos, linux_desktop };
  Platform platform = Platform::linux_desktop;
  std::filesystem::path home;
  std::filesystem::path system_root = "/";  // "/Applications", "/opt" are looked up below it
  std::vector<std::filesystem::path> search_path;  // folders of PATH (Linux launchers)
};

// The running system's place (Linux: HOME and PATH).
RegistrationPlace this_system();

bool wps_installed(const RegistrationPlace& place);

// The list folders of the platform, in order.
std::vector<std::filesystem::path> list_folders(const RegistrationPlace& place);

// The list text for `port`, keeping other add-ins' entries of `current` (nothing: a new list).
// `current` that does not parse as a list is replaced; `unreadable` then says so.
std::string build_list(const std::optional<std::string>& current, int port, bool* unreadable = nullptr,
                       const AddinList& list = JSPLUGINS_LIST);

// True when `text` is a list holding both of this add-in's entries for `port`.
bool list_registers(const std::string& text, int port);

// Writes every target list whose text changes; returns the files written.
std::vector<std::filesystem::path> install(int port, const RegistrationPlace& place);

}  // namespace mwk::wps_bridge
