// The window mirror: finds the writer window the teacher works in, captures its content even
// when other windows cover it, tells whether the picture changed since the tablet's last frame,
// and encodes it as JPEG. It also tells the writer binding which window to bind to and where it
// is on screen. Only window-system and picture calls: it runs beside office work, never on the
// office-call worker, so the tablet's picture keeps moving during a slow insertion.
//
// Frames are serialised by the mirror's own lock; the unreachable-window marks (written by the
// binding code on the office-call worker) have their own small lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "mirror/window_system.h"

namespace mwk::mirror {

inline constexpr int FRAME_MAX_WIDTH = 1400;
inline constexpr int FRAME_QUALITY = 72;
inline constexpr std::chrono::seconds UNREACHABLE_FOR{30};

inline constexpr const char* NO_WINDOW_TEXT = "没有找到 WPS 文字窗口。请先打开 WPS 文字并打开一个文档。";
inline constexpr const char* MINIMIZED_TEXT = "WPS 文字窗口被最小化了，请把它还原（可以放到副屏或后面，不用挡着你）。";
inline constexpr const char* GRAB_FAILED_TEXT = "抓取窗口画面失败。";

struct FrameResult {
  bool ok = false;
  bool changed = false;
  std::string hash;
  std::optional<WindowState> state;
  std::string data;  // JPEG bytes; empty when unchanged
  int shot_width = 0;
  int shot_height = 0;
  std::string error;
};

struct Grab {
  cv::Mat image;  // empty: no picture
  std::optional<WindowState> state;  // empty: no window
  cv::Mat cells;  // the picture's grey cells (see frame_image.h)
};

class WordMirror {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WordMirror(std::unique_ptr<WindowSystem> windows, std::function<Clock::time_point()> now = Clock::now);

  // `prefer` (the window the office bridge controls) when it is still a candidate, else the
  // first candidate; it never sticks to `prefer` once the teacher switches documents.
  std::optional<WindowId> find_writer_window(std::optional<WindowId> prefer = std::nullopt);
  // Every candidate, best first.
  std::vector<WindowId> list_writer_windows();
  // The office program could not be reached through this window: skip it for a while.
  void mark_dead(WindowId window);
  // Forget the unreachable marks (after the office-call worker was reset).
  void abandon_cache();
  std::optional<WindowState> window_state(WindowId window);

  Grab grab(std::optional<WindowId> window = std::nullopt, std::optional<WindowId> prefer = std::nullopt);
  FrameResult frame_jpeg(int max_width = FRAME_MAX_WIDTH, int quality = FRAME_QUALITY, const std::string& since = "",
                         std::optional<WindowId> prefer = std::nullopt);
  // {ok, supported, hwnd, state, grab_ms, reason} or {ok false, supported, reason}: whether the
  // mirror can work now; `supported` false when it never can here (no X display, no compositing).
  nlohmann::json probe();
  // Whether windows can be looked at here at all (an X display with compositing); cheap.
  bool can_watch_windows() { return windows_->unavailable_reason().empty(); }

 private:
  bool unreachable(WindowId window);

  std::unique_ptr<WindowSystem> windows_;
  std::function<Clock::time_point()> now_;
  std::mutex frame_lock_;
  std::mutex dead_lock_;
  std::map<WindowId, Clock::time_point> dead_;
};

}  // namespace mwk::mirror
