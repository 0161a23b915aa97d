// Photo bench: a 12-megapixel phone photo of a worksheet (4000 x 3000, shot in portrait so its
// EXIF orientation turns it), measured in one run:
//   - decoding, then orientation + black-and-white scan (target under 150 ms);
//   - formula box detection on the upright photo (target under 100 ms);
//   - the whole detect-recognise path for its 8 formula blocks with a stand-in recogniser:
//     instant (the path's own cost), and one that answers after 200 ms like an online engine,
//     four at a time against one at a time.
// Figures are p50 over a few rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "photo/formula_boxes.h"
#include "photo/image.h"
#include "photo/photo_actions.h"
#include "photo/tests/synthetic_page.h"

namespace {

using namespace mwk::photo;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 7;

double p50_ms(int rounds, const std::function<void()>& run) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void row(const char* what, double ms, const char* comparison) {
  std::printf("  %-44s %8.1f ms   %s\n", what, ms, comparison);
}

}  // namespace

int main() {
  using testing::Block;
  std::vector<Block> blocks = {
      {Block::text, "已知物体的质量和速度，求下列各量", 0.06, 0.04, 0.03},
      {Block::formula, "E_k=\\frac{1}{2}mv^2", 0.08, 0.15, 0.04},
      {Block::formula, "p=mv", 0.6, 0.15, 0.04},
      {Block::formula, "x^2+2x+1=0", 0.08, 0.35, 0.04},
      {Block::formula, "\\sqrt{a^2+b^2}", 0.6, 0.35, 0.04},
      {Block::formula, "v=\\frac{s}{t}", 0.08, 0.55, 0.04},
      {Block::formula, "F=ma", 0.6, 0.55, 0.04},
      {Block::formula, "x=\\frac{-b\\pm\\sqrt{b^2-4ac}}{2a}", 0.08, 0.75, 0.04},
  };
  testing::Page page = testing::draw_page(blocks, {4000, 3000});
  testing::Shot shot;
  shot.orientation = 6;
  shot.jpeg_quality = 90;
  testing::Photo photo = testing::photograph(page, shot);

  std::printf("photo bench: %dx%d JPEG (%.1f MB, EXIF orientation %d), %u hardware threads, p50 of %d rounds\n",
              page.image.cols, page.image.rows, photo.jpeg.size() / 1e6, shot.orientation,
              std::thread::hardware_concurrency(), ROUNDS);

  cv::Mat upright;
  double decode = p50_ms(ROUNDS, [&] { upright = decode_image(photo.jpeg); });
  cv::Mat stored;
  double decode_only = p50_ms(ROUNDS, [&] {
    // The same file without its orientation: what decoding costs before the turn.
    stored = decode_image(photo.jpeg.substr(0, 2) + photo.jpeg.substr(2 + 36));  // minus the Exif segment
  });
  cv::Mat scan;
  double scan_ms = p50_ms(ROUNDS, [&] { scan = scan_bw(upright); });
  double turn_ms = std::max(0.0, decode - decode_only);
  std::printf("\norientation and black-and-white scan\n");
  row("JPEG decode (libjpeg-turbo)", decode_only, "");
  row("orientation (quarter turn of 12 MP)", turn_ms, "");
  row("scan_bw", scan_ms, "");
  row("orientation + scan", turn_ms + scan_ms, turn_ms + scan_ms < 150 ? "target < 150 ms: met" : "target < 150 ms: MISSED");
  row("decode + orientation + scan", decode + scan_ms, "(whole load and scan, for reference)");
  PhotoParams scan_params;
  scan_params.scan = true;
  std::string png;
  double process_ms = p50_ms(3, [&] { png = process(photo.jpeg, scan_params); });
  row("process(scan=1): load, scan, PNG", process_ms, "(PNG at zlib's best level)");
  double preview_ms = p50_ms(ROUNDS, [&] { preview_data_url(photo.jpeg, 90, Crop{0.05, 0.05, 0.95, 0.95}); });
  row("preview_data_url (1280 px)", preview_ms, "");

  std::vector<Box> boxes;
  double detect_ms = p50_ms(ROUNDS, [&] { boxes = detect(upright); });
  std::printf("\nformula box detection (%zu boxes found, %zu blocks drawn)\n", boxes.size(), blocks.size());
  row("detect", detect_ms, detect_ms < 100 ? "target < 100 ms: met" : "target < 100 ms: MISSED");

  std::printf("\ndetect + recognise %zu boxes with a stand-in recogniser\n", boxes.size());
  auto instant = [](const cv::Mat& crop) { return BoxRecognition{"x", "stand-in", ""}; };
  auto online = [](const cv::Mat& crop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return BoxRecognition{"x", "stand-in", ""};
  };
  double path_instant = p50_ms(ROUNDS, [&] { recognize_boxes(upright, detect(upright), instant, CLOUD_PARALLEL); });
  row("instant stand-in, 4 at a time", path_instant, "(the path's own cost: detection and crops)");
  double path_online4 = p50_ms(3, [&] { recognize_boxes(upright, detect(upright), online, CLOUD_PARALLEL); });
  double path_online1 = p50_ms(3, [&] { recognize_boxes(upright, detect(upright), online, 1); });
  char line[96];
  std::snprintf(line, sizeof line, "vs %.0f ms one at a time (%.1fx)", path_online1, path_online1 / path_online4);
  row("200 ms stand-in, 4 at a time", path_online4, line);
  std::printf("  (placement on the slide is measured by the slides bench)\n");
  return 0;
}
