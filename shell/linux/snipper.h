// The screen snipper: a full-screen overlay over a picture of the whole screen (every monitor),
// in which the teacher drags a rectangle around a formula. The rectangle, cut from that picture,
// goes onto the clipboard as a PNG. Runs as a program of its own (`mathwick --snip`) and ends
// with one of the codes below.
#pragma once

#include <chrono>
#include <string>

namespace mwk::shell {

inline constexpr int SNIP_ON_CLIPBOARD = 0;
inline constexpr int SNIP_CANCELLED = 2;  // Esc, right click, a selection under 3 pixels, the time-out
inline constexpr int SNIP_CLIPBOARD_BUSY = 3;

struct SnipperOptions {
  std::string display;  // X display name
  std::chrono::seconds timeout{60};
};

// Runs the overlay until the teacher selects or cancels; returns the exit code. Messages for the
// log go to standard error.
int run_snipper(const SnipperOptions& options);

// The parts of the overlay's look that tests and the documentation screenshot rely on.
inline constexpr const char* SNIP_HINT = "拖拽框选公式　·　Esc / 右键 取消";
inline constexpr double SNIP_DIM_ALPHA = 0.45;
inline constexpr unsigned SNIP_OVERLAY_RGB = 0x0a0c10;

}  // namespace mwk::shell
