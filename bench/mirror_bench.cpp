// Window mirror bench: one frame (find the writer window, capture it through Composite while
// another window covers half of it, fingerprint, fit to 1400 pixels, JPEG at quality 72) under
// a private Xvfb, for a 1400-pixel-wide window and for a 2560-pixel-wide one delivered 1400 wide;
// and the answer to a tablet whose frame is unchanged. Prints p50 and p95 beside the target.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "mirror/linux/x11_window_system.h"
#include "mirror/tests/composite_xvfb.h"
#include "mirror/word_mirror.h"

namespace {

using namespace mwk::mirror;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 60;
constexpr double TARGET_MS = 30;

struct Spread {
  double p50, p95;
};

Spread spread(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

void measure(const std::string& display, int width, int height) {
  testing::StandInWindow::Options options;
  options.display = display;
  options.x = 0;
  options.y = 0;
  options.width = width;
  options.height = height;
  options.paint = testing::StandInWindow::Options::Paint::document;
  testing::StandInWindow writer(options);
  auto cover = options;
  cover.res_name = cover.res_class = "xterm";
  cover.title = "终端";
  cover.x = width / 2;
  cover.width = width / 2;
  cover.paint = testing::StandInWindow::Options::Paint::flat;
  testing::StandInWindow terminal(cover);

  WordMirror mirror(std::make_unique<X11WindowSystem>(display, false));
  FrameResult frame = mirror.frame_jpeg();  // redirects the window; its first picture may be incomplete
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> full, unchanged;
  std::size_t bytes = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    auto t0 = Clock::now();
    frame = mirror.frame_jpeg(FRAME_MAX_WIDTH, FRAME_QUALITY);
    full.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    bytes = frame.data.size();
    t0 = Clock::now();
    auto same = mirror.frame_jpeg(FRAME_MAX_WIDTH, FRAME_QUALITY, frame.hash);
    unchanged.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!frame.ok || !same.ok || same.changed) {
      std::printf("frame failed: %s\n", frame.error.c_str());
      return;
    }
  }
  auto f = spread(full);
  auto u = spread(unchanged);
  std::printf("window %4d x %4d -> JPEG %d x %d (%zu KB)\n", width, height, frame.shot_width, frame.shot_height,
              bytes / 1024);
  std::printf("  frame capture + encode   p50 %6.1f ms  p95 %6.1f ms   target < %.0f ms   %s\n", f.p50, f.p95,
              TARGET_MS, f.p50 < TARGET_MS ? "ok" : "MISSED");
  std::printf("  unchanged frame (304)    p50 %6.1f ms  p95 %6.1f ms\n", u.p50, u.p95);
}

}  // namespace

int main() {
  testing::CompositeXvfb xvfb("2600x1700x24");
  std::string load = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buffer[64] = {};
    if (std::fgets(buffer, sizeof buffer, f)) load = std::string(buffer).substr(0, std::string(buffer).find(' '));
    std::fclose(f);
  }
  std::printf("mirror frame bench on Xvfb %s, %d rounds each, half of the window covered (load average %s)\n",
              xvfb.display().c_str(), ROUNDS, load.c_str());
  measure(xvfb.display(), 1400, 900);
  measure(xvfb.display(), 2560, 1440);
  return 0;
}
