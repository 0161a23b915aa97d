// The desktop's two global hotkeys and what they do: Ctrl+Alt+Space runs the snipper (one at a
// time, as a program of its own) and then has the page recognise the clipboard; Ctrl+Alt+L has
// the page recognise the image already on the clipboard.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/linux/hotkeys.h"

namespace mwk::shell {

inline constexpr const char* SNIP_HOTKEY = "Ctrl+Alt+空格（截图识别）";
inline constexpr const char* CLIPBOARD_HOTKEY = "Ctrl+Alt+L（识别剪贴板）";
inline constexpr const char* AUTO_RECOGNIZE_SCRIPT = "window.autoRecognize && autoRecognize()";
inline constexpr const char* SNIP_START_FAILED = "截图遮罩没能启动，查看日志了解原因";
inline constexpr const char* SNIP_CLIPBOARD_BUSY_TEXT = "剪贴板正被其它程序占用，截图没有放进去；等一秒再试";

struct DesktopHotkeyOptions {
  // The X display to grab on; empty when there is none, with the reason.
  std::string display;
  std::string unavailable_reason;
  // Shown beside working keys, e.g. that under a Wayland desktop they only work while an X11
  // program is in front.
  std::string note;
  // Runs the snipper and waits for it: its exit code, or -1 when it could not be started. By
  // default this program with `--snip`, started in its own folder.
  std::function<int()> run_snipper;
  // Runs a script in the desktop page (returns at once).
  std::function<void(const std::string& script)> run_in_page = [](const std::string&) {};
  std::function<bool()> consent_wanted = [] { return false; };
  std::function<void()> show_window = [] {};
};

// Starts `program --snip` (a fixed argument list, no shell) in the program's folder and waits for
// it; its exit code, or -1 when it could not be started or did not end normally.
int run_program_snipper(const std::filesystem::path& program);

class DesktopHotkeys {
 public:
  explicit DesktopHotkeys(DesktopHotkeyOptions options);
  ~DesktopHotkeys();

  // Registers both keys; a key that cannot be had is logged and the program goes on without it.
  void start();
  void stop();

  // Ctrl+Alt+Space: false when a snip is already running (the press is ignored).
  bool snip();
  // Ctrl+Alt+L, and the end of a snip that put a picture on the clipboard.
  void recognise_clipboard();
  // Waits until no snip runs (tests and shutdown); false when one still runs after `limit`.
  bool wait_idle(std::chrono::milliseconds limit) const;

  // For the desktop page: {available, reason, note, keys: [{name, state}]}.
  nlohmann::json state() const;

 private:
  void push_status(const std::string& kind, const std::string& text);

  DesktopHotkeyOptions options_;
  HotkeyManager manager_;
  std::atomic<bool> snipping_{false};
  std::atomic<bool> started_{false};
};

}  // namespace mwk::shell
