/*
 * Ties the window system to the writer-window rules. It lists candidates through
 * rank_writer_windows, skipping those marked dead within the last UNREACHABLE_FOR. It grabs the
 * chosen window's content, falling back to a screen rectangle, and turns a grab into a hashed,
 * width-fitted JPEG frame or a text for the teacher. frame_jpeg holds frame_lock_ for its whole
 * run, while the dead marks are guarded only by dead_lock_, so mark_dead and abandon_cache can run
 * from another thread during a frame.
 */
#include "mirror/word_mirror.h"

#include <algorithm>
#include <cmath>

#include "foundation/log.h"
#include "mirror/frame_image.h"
#include "mirror/writer_windows.h"

namespace mwk::mirror {
namespace {

auto logger() { return log::get("mwk.mirror"); }

// Passed as the window system's detail filter, so titles and states are read only for windows
// whose class or program is the writer's.
bool is_writer_candidate(const TopWindow& w) { return is_writer_program(w); }

}  // namespace

WordMirror::WordMirror(std::unique_ptr<WindowSystem> windows, std::function<Clock::time_point()> now)
    : windows_(std::move(windows)), now_(std::move(now)) {}

bool WordMirror::unreachable(WindowId window) {
  std::lock_guard lock(dead_lock_);
  auto it = dead_.find(window);
  if (it == dead_.end()) return false;
  // The test is strictly greater than UNREACHABLE_FOR: at 30 s the mark still holds, and at 31 s
  // it is erased here. An expired mark is removed only when that window is next checked.
  if (now_() - it->second > UNREACHABLE_FOR) {
    dead_.erase(it);
    return false;
  }
  return true;
}

std::vector<WindowId> WordMirror::list_writer_windows() {
  auto windows = windows_->top_level_windows(is_writer_candidate);
  return rank_writer_windows(windows, [this](WindowId id) { return unreachable(id); });
}

std::optional<WindowId> WordMirror::find_writer_window(std::optional<WindowId> prefer) {
  auto candidates = list_writer_windows();
  if (candidates.empty()) return std::nullopt;
  // The preference holds only while it is among the candidates; otherwise the best-ranked window
  // wins, e.g. candidates {1, 2} with prefer 42 give 1.
  if (prefer && std::find(candidates.begin(), candidates.end(), *prefer) != candidates.end()) return prefer;
  return candidates.front();
}

void WordMirror::mark_dead(WindowId window) {
  std::lock_guard lock(dead_lock_);
  dead_[window] = now_();
}

void WordMirror::abandon_cache() {
  std::lock_guard lock(dead_lock_);
  dead_.clear();
}

std::optional<WindowState> WordMirror::window_state(WindowId window) { return windows_->window_state(window); }

Grab WordMirror::grab(std::optional<WindowId> window, std::optional<WindowId> prefer) {
  if (!window) window = find_writer_window(prefer);
  if (!window) return {};
  auto state = windows_->window_state(*window);
  if (!state) return {};
  // A minimized or zero-sized window gets its state but no picture and no capture call; frame_jpeg
  // turns this into the minimized or grab-failed text.
  if (state->minimized || state->width <= 0 || state->height <= 0) return {cv::Mat(), state, cv::Mat()};
  cv::Mat image = windows_->capture_window(*window);
  if (image.empty()) logger()->debug("抓取窗口内容失败");
  cv::Mat cells = image.empty() ? cv::Mat() : grey_cells(image);
  // An all-black window capture is treated like a failed one: the screen rectangle at the window's
  // position is taken instead, and its grey cells are recomputed so the hash describes the picture
  // actually sent.
  if (image.empty() || cells_look_black(cells)) {
    image = windows_->capture_screen(state->left, state->top, state->width, state->height);
    if (image.empty()) {
      logger()->debug("屏幕截图回退也失败");
      return {cv::Mat(), state, cv::Mat()};
    }
    cells = grey_cells(image);
  }
  return {image, state, cells};
}

FrameResult WordMirror::frame_jpeg(int max_width, int quality, const std::string& since, std::optional<WindowId> prefer) {
  std::lock_guard lock(frame_lock_);
  FrameResult result;
  // An unavailable window system is reported before any window is looked for, with its own reason
  // as the error.
  if (auto reason = windows_->unavailable_reason(); !reason.empty()) {
    result.error = reason;
    return result;
  }
  auto window = find_writer_window(prefer);
  if (!window) {
    result.error = NO_WINDOW_TEXT;
    return result;
  }
  Grab shot = grab(window);
  if (shot.image.empty()) {
    result.state = shot.state;
    // An empty picture with a minimized state gets the minimized text; every other empty grab,
    // with or without a state, gets the grab-failed text.
    result.error = shot.state && shot.state->minimized ? MINIMIZED_TEXT : GRAB_FAILED_TEXT;
    return result;
  }
  result.state = shot.state;
  result.hash = hash_of_cells(shot.cells);
  // When the hash equals the caller's last one, the result is ok but not changed, with no data and
  // no encoding done.
  if (!since.empty() && since == result.hash) {
    result.ok = true;
    return result;
  }
  cv::Mat fitted = fit_width(shot.image, max_width);
  try {
    result.data = encode_jpeg(fitted, quality);
  } catch (const std::exception& e) {
    logger()->warn("窗口画面编码失败：{}", e.what());
    result.error = GRAB_FAILED_TEXT;
    return result;
  }
  result.ok = true;
  result.changed = true;
  result.shot_width = fitted.cols;
  result.shot_height = fitted.rows;
  return result;
}

nlohmann::json WordMirror::probe() {
  if (auto reason = windows_->unavailable_reason(); !reason.empty()) {
    return {{"ok", false}, {"supported", false}, {"reason", reason}};
  }
  auto window = find_writer_window();
  if (!window) return {{"ok", false}, {"supported", true}, {"reason", "未找到 WPS 文字窗口"}};
  // Times only the grab, not the window search, and rounds to tenths of a millisecond, e.g. 12.34
  // ms becomes 12.3.
  auto started = Clock::now();
  Grab shot = grab(window);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  bool ok = !shot.image.empty();
  return {{"ok", ok},
          {"supported", true},
          {"hwnd", *window},
          {"state", shot.state ? shot.state->to_json() : nlohmann::json(nullptr)},
          {"grab_ms", std::round(ms * 10) / 10},
          {"reason", ok ? "" : "抓图失败（可能被最小化或显卡渲染不兼容）"}};
}

}  // namespace mwk::mirror
