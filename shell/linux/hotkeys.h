// System-wide hotkeys under X11. A thread of its own (`hotkeys`) holds a private connection to the
// X server, grabs each combination on the root window and waits for key events; callbacks run on
// short-lived `hotkey-cb` threads so a slow one never delays the next press.
//
// A combination another client already grabbed cannot be grabbed again (BadAccess): it is then
// watched through raw key events of the X input extension instead, which see every key press but
// do not keep other programs from seeing it too (`fallback`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mwk::shell {

// Modifier flags, with the values the desktop's other platforms use.
inline constexpr unsigned MOD_ALT = 1;
inline constexpr unsigned MOD_CONTROL = 2;
inline constexpr unsigned MOD_SHIFT = 4;
inline constexpr unsigned MOD_WIN = 8;

enum class HotkeyState { busy, registered, fallback, failed };
const char* to_string(HotkeyState state);

struct HotkeyBinding {
  std::string display_name;  // "Ctrl+Alt+L（识别剪贴板）"
  unsigned modifiers = 0;    // MOD_* flags
  std::string key;           // X keysym name: "space", "l"
  std::string fallback;      // "ctrl+alt+l"; empty: no fallback
  std::function<void()> callback;
};

using HotkeyResults = std::map<std::string, HotkeyState>;

class HotkeyManager {
 public:
  // `display` is the X display to grab on ("" when there is none: every binding fails, with
  // `no_display_reason` in the log).
  explicit HotkeyManager(std::string display, std::string no_display_reason = "");
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  // Registers the bindings and returns each one's result. Only the first call registers; later
  // calls return the first call's results.
  HotkeyResults start(std::vector<HotkeyBinding> bindings, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Ends the key loop and releases the grabs.
  void stop(std::chrono::milliseconds timeout = std::chrono::seconds(2));

  HotkeyResults results() const;
  // The bindings' names in registration order, for showing them in that order.
  std::vector<std::string> names() const;
  // Why no hotkey works at all ("" when some may).
  std::string unavailable_reason() const;

 private:
  void run();

  std::string display_;
  std::string no_display_reason_;
  std::vector<HotkeyBinding> bindings_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  HotkeyResults results_;
  std::string unavailable_reason_;
  bool started_ = false;
  bool ready_ = false;
  bool finished_ = false;
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace mwk::shell
