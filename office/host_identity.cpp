/*
 * Decides which office suite a foreground window belongs to and what a window shows, from the
 * static per-vendor table in office_hosts. merged flattens one table field across vendors, and
 * every classification tests membership in such a flattened list. HostWindows asks Platform for
 * process ids, image paths, window classes, visibility and child windows, caching pid-to-name
 * lookups under mutex_. Window-tree tests walk descendants and check visible child classes.
 * current and sticky combine these into a foreground kind, with sticky remembering the last office
 * kind seen.
 */
#include "office/host_identity.h"

#include <algorithm>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace mwk::office {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool any_in(const std::string& text, const std::vector<std::string>& needles) {
  // Substring match, case as given; callers lower-case the text first where case should not
  // matter.
  return std::any_of(needles.begin(), needles.end(), [&](const std::string& n) { return text.find(n) != std::string::npos; });
}

// Keeps what follows the last slash or backslash, so "C:\Apps\WPS.EXE" becomes "wps.exe".
std::string file_name_to_lower(const std::string& path) {
  auto cut = path.find_last_of("\\/");
  return to_lower(cut == std::string::npos ? path : path.substr(cut + 1));
}

}  // namespace

const std::vector<OfficeHost>& office_hosts() {
  // Entries are positional, in OfficeHost field order. The second entry leaves writer_processes,
  // integrated_processes, the frame-class lists, the title lists and the registry keys empty, so
  // only its presentation process and prog ids take part.
  static const std::vector<OfficeHost> hosts = {
      {"wps",
       "WPS",
       // Windows program files, then WPS for Linux's programs (the integrated "wpsoffice" and
       // the single-document "wps" and "wpp").
       {"wps.exe", "wps", "wpsoffice"},
       {"wpp.exe", "wpp"},
       {"wps.exe", "wpsoffice"},
       {"PP12FrameClass"},
       {"PP12FrameClass", "XLMAIN", "EXCEL7"},
       {"kwps.Application", "wps.Application"},
       {"kwps.Application"},
       {"kwpp.Application", "wpp.Application"},
       {"WPS"},
       {"wps 文字", "wps文字", "wps writer"},
       {"wps 演示", "wps演示", "wps presentation"},
       {{RegistryRoot::current_user, "Software\\Kingsoft\\Office\\6.0\\Common"},
        {RegistryRoot::local_machine, "SOFTWARE\\Kingsoft\\Office\\6.0\\Common"},
        {RegistryRoot::local_machine, "SOFTWARE\\WOW6432Node\\Kingsoft\\Office\\6.0\\Common"}}},
      {"microsoft", "Microsoft Office", {}, {"powerpnt.exe"}, {}, {}, {}, {"Word.Application"}, {"Word.Application"},
       {"PowerPoint.Application"}, {}, {}, {}, {}},
  };
  return hosts;
}

// Builds a new vector on every call, in table order, so WPS values come before Microsoft ones.
std::vector<std::string> merged(std::vector<std::string> OfficeHost::*field) {
  std::vector<std::string> out;
  for (const auto& host : office_hosts()) out.insert(out.end(), (host.*field).begin(), (host.*field).end());
  return out;
}

const std::vector<std::string>& presentation_extensions() {
  static const std::vector<std::string> list = {".pptx", ".pptm", ".ppt", ".ppsx", ".pps", ".potx", ".pot", ".dps", ".dpt"};
  return list;
}

const std::vector<std::string>& writer_extensions() {
  static const std::vector<std::string> list = {".docx", ".docm", ".doc", ".dotx", ".dot",
                                                ".wps",  ".wpt",  ".rtf", ".odt",  ".txt"};
  return list;
}

// A presentation process wins outright, and a writer process that is not integrated is always
// "word". An integrated process is decided by its title, with presentation extensions and words
// tested first: "wpsoffice" titled "deck.pptx" gives "ppt". A title that matches neither list
// falls back to "word".
std::string classify_foreground(const std::string& process_name, const std::string& title) {
  std::string name = to_lower(process_name);
  if (contains(merged(&OfficeHost::presentation_processes), name)) return "ppt";
  if (!contains(merged(&OfficeHost::writer_processes), name)) return "other";
  if (contains(merged(&OfficeHost::integrated_processes), name)) {
    std::string t = to_lower(title);
    if (any_in(t, presentation_extensions()) || any_in(t, merged(&OfficeHost::presentation_title_words))) return "ppt";
    if (any_in(t, writer_extensions()) || any_in(t, merged(&OfficeHost::writer_title_words))) return "word";
  }
  return "word";
}

bool title_has_brand(const std::string& title) { return any_in(title, merged(&OfficeHost::title_brands)); }

std::string HostWindows::exe_of_pid(std::uint32_t pid) {
  std::string path = platform_.process_image_path(pid);
  return path.empty() ? "" : file_name_to_lower(path);
}

std::string HostWindows::cached_exe(std::uint32_t pid) {
  {
    std::lock_guard lock(mutex_);
    // The lookup is done under the lock, but the path is resolved outside it, so a slow platform
    // query does not hold mutex_.
    if (auto it = names_.find(pid); it != names_.end()) return it->second;
  }
  std::string name = exe_of_pid(pid);
  // Failed lookups are not cached, so a pid that later resolves is tried again.
  if (name.empty()) return name;
  std::lock_guard lock(mutex_);
  // Reaching the limit clears the whole cache rather than evicting single entries.
  if (names_.size() >= PROCESS_NAME_CACHE_LIMIT) names_.clear();
  names_[pid] = name;
  return name;
}

std::string HostWindows::process_name(WindowHandle window) {
  try {
    std::uint32_t pid = platform_.window_process_id(window);
    // Goes straight to exe_of_pid, bypassing the cache; any platform failure yields an empty name,
    // which matches no process list.
    return pid ? exe_of_pid(pid) : "";
  } catch (...) {
    return "";
  }
}

// Depth-first pre-order, because each window's children are pushed to the front: children A and B,
// with A1 under A, come out as A, A1, B.
std::vector<WindowHandle> HostWindows::descendants(WindowHandle window) {
  std::vector<WindowHandle> out;
  std::vector<WindowHandle> pending = platform_.child_windows(window);
  while (!pending.empty()) {
    WindowHandle next = pending.front();
    pending.erase(pending.begin());
    out.push_back(next);
    auto more = platform_.child_windows(next);
    pending.insert(pending.begin(), more.begin(), more.end());
  }
  return out;
}

std::set<std::string> HostWindows::visible_child_classes(WindowHandle window) {
  std::set<std::string> classes;
  try {
    for (auto child : descendants(window)) {
      if (platform_.is_window_visible(child)) classes.insert(platform_.class_name(child));
    }
  } catch (...) {
    // Any failure during the walk gives an empty set, which callers read as showing nothing.
    return {};
  }
  return classes;
}

bool HostWindows::window_responding(WindowHandle window) {
  if (!window) return false;
  try {
    // A handle that is no longer a window, an unanswered probe and a failing query all count as
    // responding; only a null handle or a hung window does not.
    if (!platform_.is_window(window)) return true;
    if (platform_.is_hung_app_window(window)) return false;
    auto answered = platform_.answers_within(window, RESPONDING_TIMEOUT_MS);
    return answered.value_or(true);
  } catch (...) {
    return true;
  }
}

std::optional<std::vector<WindowHandle>> HostWindows::writer_views(WindowHandle frame) {
  if (!window_responding(frame)) {
    log::get("mwk.host")->warn("跳过无响应的文字框架窗口 {}", frame);
    // An unresponsive frame gives an empty list, while a failed walk gives nullopt, so callers can
    // tell skipped from failed.
    return std::vector<WindowHandle>{};
  }
  try {
    std::vector<WindowHandle> views;
    for (auto child : descendants(frame)) {
      if (platform_.class_name(child) == WRITER_VIEW_CLASS && platform_.is_window_visible(child)) views.push_back(child);
    }
    return views;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<WindowHandle> HostWindows::presentation_view(WindowHandle frame) {
  if (!window_responding(frame)) {
    log::get("mwk.host")->warn("跳过无响应的演示框架窗口 {}", frame);
    return std::nullopt;
  }
  std::optional<WindowHandle> hidden;
  for (auto child : descendants(frame)) {
    if (platform_.class_name(child) != PRESENTATION_VIEW_CLASS) continue;
    // The first visible view wins; otherwise the first hidden one found is returned, and nullopt
    // means none at all.
    if (platform_.is_window_visible(child)) return child;
    if (!hidden) hidden = child;
  }
  return hidden;
}

bool HostWindows::shows_non_writer(WindowHandle frame) {
  auto classes = visible_child_classes(frame);
  // A visible writer view overrides everything else, including a frame class listed as non-writer.
  if (classes.count(WRITER_VIEW_CLASS)) return false;
  return classes.count(PRESENTATION_VIEW_CLASS) ||
         contains(merged(&OfficeHost::non_writer_frame_classes), platform_.class_name(frame));
}

bool HostWindows::shows_presentation(WindowHandle window) {
  std::string name = process_name(window);
  bool office_process = contains(merged(&OfficeHost::integrated_processes), name) ||
                        contains(merged(&OfficeHost::presentation_processes), name);
  return office_process && visible_child_classes(window).count(PRESENTATION_VIEW_CLASS) > 0;
}

// 0 when the window visibly shows a presentation, 1 for a presentation frame class that does not,
// nullopt otherwise or when the window does not respond.
std::optional<int> HostWindows::presentation_frame_rank(WindowHandle window) {
  std::optional<int> rank;
  bool frame_class = contains(merged(&OfficeHost::presentation_frame_classes), platform_.class_name(window));
  bool showing = shows_presentation(window);
  if (frame_class) {
    rank = showing ? 0 : 1;
  } else if (showing) {
    rank = 0;
  }
  if (rank && !window_responding(window)) {
    log::get("mwk.host")->warn("跳过无响应的演示框架窗口 {}", window);
    return std::nullopt;
  }
  return rank;
}

bool HostWindows::is_presentation_window(WindowHandle window) {
  std::string name = process_name(window);
  if (contains(merged(&OfficeHost::presentation_processes), name)) return true;
  // Inside an integrated process the visible view decides: presentation first, then writer.
  // Without either it falls through to the frame-class test.
  if (contains(merged(&OfficeHost::integrated_processes), name)) {
    auto classes = visible_child_classes(window);
    if (classes.count(PRESENTATION_VIEW_CLASS)) return true;
    if (classes.count(WRITER_VIEW_CLASS)) return false;
  }
  try {
    return contains(merged(&OfficeHost::presentation_frame_classes), platform_.class_name(window));
  } catch (...) {
    return false;
  }
}

std::uintptr_t HostWindows::com_object_from_hwnd(WindowHandle window) {
  if (!window_responding(window)) {
    // The numeric code is passed to HostCallError unchanged for both refusals.
    throw HostCallError(-2147467259, "窗口 " + std::to_string(window) + " 没有响应，不绑定");
  }
  auto object = platform_.accessible_object(window);
  if (!object) throw HostCallError(-2147467259, "AccessibleObjectFromWindow 返回空对象");
  return object;
}

std::string HostWindows::current() {
  try {
    WindowHandle window = platform_.foreground_window();
    if (!window) return "other";
    std::uint32_t pid = platform_.window_process_id(window);
    // A foreground window owned by this process is reported as "self" before any classification.
    if (pid == platform_.current_process_id()) return "self";
    return classify_foreground(cached_exe(pid), platform_.window_text(window));
  } catch (const std::exception& e) {
    log::get("mwk.frontmost")->debug("前台窗口判断失败：{}", e.what());
    return "other";
  }
}

std::string HostWindows::sticky() {
  std::string kind = current();
  std::lock_guard lock(mutex_);
  // Only "ppt" and "word" overwrite the remembered kind, so "self" and "other" return the previous
  // office kind.
  if (kind == "ppt" || kind == "word") last_office_kind_ = kind;
  return last_office_kind_.empty() ? "other" : last_office_kind_;
}

}  // namespace mwk::office
