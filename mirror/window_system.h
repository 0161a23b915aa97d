// What the mirror needs from the window system: the top-level windows front first with what
// identifies them, a window's place and state, and pictures of a window's content (even when
// other windows cover it) or of a rectangle of the screen. The X11 implementation lives in
// mirror/linux/; tests give their own window lists.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace mwk::mirror {

using WindowId = std::uint64_t;

struct WindowState {
  int left = 0;  // screen pixels of the window's content rectangle
  int top = 0;
  int width = 0;
  int height = 0;
  bool minimized = false;
  std::string title;

  nlohmann::json to_json() const {
    return {{"left", left}, {"top", top}, {"width", width}, {"height", height}, {"minimized", minimized}, {"title", title}};
  }
};

// One top-level window as the enumeration sees it.
struct TopWindow {
  WindowId id = 0;
  bool visible = false;  // shown, or minimized (a minimized window still counts as open)
  bool tool = false;     // menus, tooltips, docks, panels: never a document window
  std::string window_class;  // lower-cased instance and class names joined by a space
  std::string process;       // lower-cased program file name, empty when unknown
  WindowState state;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // Empty when windows can be listed and captured; otherwise why not, in words for the teacher.
  virtual std::string unavailable_reason() = 0;
  // Top-level windows in stacking order, front-most first; empty when none can be read. Only
  // windows for which `worth_detail` (given the class and the program) holds get their title,
  // state and flags read; the others come back with just those two (and not visible).
  virtual std::vector<TopWindow> top_level_windows(const std::function<bool(const TopWindow&)>& worth_detail) = 0;
  // The window's state now; nothing when the window is gone.
  virtual std::optional<WindowState> window_state(WindowId window) = 0;
  // The window's own content as 8-bit BGRX (CV_8UC4), covered parts included; empty on failure.
  virtual cv::Mat capture_window(WindowId window) = 0;
  // What the screen shows in the rectangle, as 8-bit BGRX; empty on failure.
  virtual cv::Mat capture_screen(int left, int top, int width, int height) = 0;
};

}  // namespace mwk::mirror
