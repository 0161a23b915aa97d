// Placement bench: the arithmetic that places 8 formulas of a photo on a 960 x 540 slide, one
// after another in the free space (an empty slide, a slide with a dozen shapes, and a slide so
// full that no formula finds a spot, the longest scan), and as on the photo with its font size.
// Printed beside the target: under 1 ms for the 8, so that placing never shows next to the
// pastes it follows (the slides bench measures a whole batch of 8 through the add-in).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "presentation/photo_placement.h"

namespace {

using namespace mwk::presentation;
using Clock = std::chrono::steady_clock;

constexpr double W = 960, H = 540;
constexpr double TARGET_US = 1000;

double p50_us(int rounds, const std::function<void()>& run) {
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    run();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

void row(const char* what, double us) {
  std::printf("  %-48s %9.1f us   target < %.0f us: %s\n", what, us, TARGET_US, us < TARGET_US ? "met" : "MISSED");
}

}  // namespace

int main() {
  const std::vector<Size> eight = {{180, 40}, {90, 30}, {260, 60}, {60, 28}, {140, 50}, {300, 44}, {75, 36}, {210, 80}};
  std::vector<SlideShape> dozen;
  for (int i = 0; i < 12; ++i) {
    dozen.push_back({{40.0 + 75 * i, 30.0 + 35 * (i % 4), 60, 30}, "文字", i == 0});
  }
  dozen.push_back({{0, 0, W, H}, "", false});  // the background
  std::vector<Rect> full = {{0, 0, W, H}};      // a shape that covers the slide but is no background
  std::vector<PhotoBoxFraction> boxes;
  for (int i = 0; i < 8; ++i) {
    double x = 0.05 + 0.5 * (i % 2), y = 0.05 + 0.12 * (i / 2);
    boxes.push_back({x, y, x + 0.3, y + 0.08});
  }
  constexpr int ROUNDS = 201;
  std::printf("Placement bench: 8 formulas on a 960 x 540 slide, p50 of %d rounds\n", ROUNDS);
  row("stack on an empty slide", p50_us(ROUNDS, [&] { stack(eight, W, H, {}); }));
  row("stack around 12 shapes (obstacles included)",
      p50_us(ROUNDS, [&] { stack(eight, W, H, obstacles(dozen, W, H)); }));
  row("stack on a full slide: no spot for any", p50_us(ROUNDS, [&] { stack(eight, W, H, full); }));
  row("as on the photo, with the font size", p50_us(ROUNDS, [&] {
        photo_font_size(boxes, 4.0 / 3, eight, 28, W, H);
        from_photo(boxes, 4.0 / 3, eight, W, H);
      }));
  return 0;
}
