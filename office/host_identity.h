// Which office suite a window or process belongs to, and what a window shows, from one identity
// table per vendor (WPS first, then Microsoft). Windows are recognised by process name and the
// class of the visible view child of the current tab; titles only decide between writer and
// presentation inside WPS's integrated process. Apart from taking a window's object, nothing
// here calls the object model. Everything goes through the Platform interface; with the
// substitute layer every test finds nothing and the foreground kind is "other".
//
// On Linux only the foreground questions (`current`, `sticky`) find anything, through the X11
// layer (office/linux/x11_platform.h). The window-tree tests below (views, frame ranks, the
// object of a window) are platform: Windows; here only their tests call them, and the Windows
// build's insertion, location and mirroring steps will.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "office/platform.h"

namespace mwk::office {

inline constexpr int RESPONDING_TIMEOUT_MS = 300;
inline constexpr std::size_t PROCESS_NAME_CACHE_LIMIT = 64;

inline constexpr const char* WRITER_VIEW_CLASS = "_WwG";
inline constexpr const char* WRITER_DOC_CHILD_CLASS = "_WwB";
inline constexpr const char* PRESENTATION_VIEW_CLASS = "mdiClass";

struct OfficeHost {
  std::string key;
  std::string name;
  std::vector<std::string> writer_processes;
  std::vector<std::string> presentation_processes;
  std::vector<std::string> integrated_processes;
  std::vector<std::string> presentation_frame_classes;
  std::vector<std::string> non_writer_frame_classes;
  std::vector<std::string> writer_prog_ids;
  std::vector<std::string> writer_launch_prog_ids;
  std::vector<std::string> presentation_prog_ids;
  std::vector<std::string> title_brands;
  std::vector<std::string> writer_title_words;
  std::vector<std::string> presentation_title_words;
  std::vector<std::pair<RegistryRoot, std::string>> registry_common_keys;
};

// WPS, then Microsoft.
const std::vector<OfficeHost>& office_hosts();

// One field of every host, WPS entries first: merged(&OfficeHost::writer_prog_ids).
std::vector<std::string> merged(std::vector<std::string> OfficeHost::*field);

const std::vector<std::string>& presentation_extensions();
const std::vector<std::string>& writer_extensions();

// The kind of a foreground window from its (lower-cased) process name and title:
// "ppt", "word" or "other".
std::string classify_foreground(const std::string& process_name, const std::string& title);

bool title_has_brand(const std::string& title);

class HostWindows {
 public:
  explicit HostWindows(Platform& platform) : platform_(platform) {}

  std::string process_name(WindowHandle window);
  std::string exe_of_pid(std::uint32_t pid);
  std::set<std::string> visible_child_classes(WindowHandle window);
  bool window_responding(WindowHandle window);
  std::optional<std::vector<WindowHandle>> writer_views(WindowHandle frame);
  std::optional<WindowHandle> presentation_view(WindowHandle frame);
  bool shows_non_writer(WindowHandle frame);
  bool shows_presentation(WindowHandle window);
  std::optional<int> presentation_frame_rank(WindowHandle window);
  bool is_presentation_window(WindowHandle window);
  // Refuses a window that does not respond ("窗口 {hwnd} 没有响应，不绑定").
  std::uintptr_t com_object_from_hwnd(WindowHandle window);

  // Foreground kind now: "ppt", "word", "other" or "self"; never fails.
  std::string current();
  // Like current, but "self" and "other" keep the last office kind seen ("other" before any).
  std::string sticky();

 private:
  std::string cached_exe(std::uint32_t pid);
  std::vector<WindowHandle> descendants(WindowHandle window);

  Platform& platform_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::string> names_;
  std::string last_office_kind_;
};

}  // namespace mwk::office
