// A window system held in memory: a list of top-level windows front first, each with a picture
// (or none), and a screen picture for the fallback.
#pragma once

#include <map>

#include "mirror/window_system.h"

namespace mwk::mirror::testing {

// Builds test window entries and a window system held in memory: a test fills FakeWindows' public
// fields, and each override answers from them. The counters record how often window and screen
// pictures were taken. `window` makes a visible top-level entry with the given size, title and
// class.
inline TopWindow window(WindowId id, std::string title, int width = 1200, int height = 800,
                        std::string window_class = "wps wps") {
  TopWindow w;
  w.id = id;
  w.visible = true;
  w.window_class = std::move(window_class);
  w.state.width = width;
  w.state.height = height;
  w.state.title = std::move(title);
  return w;
}

class FakeWindows : public WindowSystem {
 public:
  std::vector<TopWindow> windows;
  // A window with no entry here captures as an empty picture.
  std::map<WindowId, cv::Mat> pictures;
  cv::Mat screen;
  std::string reason;
  int captures = 0;
  int screen_captures = 0;

  std::string unavailable_reason() override { return reason; }
  std::vector<TopWindow> top_level_windows(const std::function<bool(const TopWindow&)>&) override { return windows; }
  // Returns the state of the first window with this id; a later duplicate is never found.
  std::optional<WindowState> window_state(WindowId id) override {
    for (const auto& w : windows) {
      if (w.id == id) return w.state;
    }
    return std::nullopt;
  }
  cv::Mat capture_window(WindowId id) override {
    ++captures;
    auto it = pictures.find(id);
    // Clones, so a caller that changes the picture leaves the stored one as it was.
    return it == pictures.end() ? cv::Mat() : it->second.clone();
  }
  cv::Mat capture_screen(int, int, int width, int height) override {
    ++screen_captures;
    if (screen.empty()) return {};
    // Crops from the stored screen's origin, ignoring left and top, and clamps to its size: asking
    // 1920x1200 of a 1280x800 screen gives 1280x800.
    return screen(cv::Rect(0, 0, std::min(width, screen.cols), std::min(height, screen.rows))).clone();
  }
};

}  // namespace mwk::mirror::testing
