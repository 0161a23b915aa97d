// Photo bench: a 12-megapixel phone photo of a worksheet (4000 x 3000, shot in portrait so its
// EXIF orientation turns it), measured in one run:
//   - decoding, then orientation + black-and-white scan (target under 150 ms);
//   - formula box detection on the upright photo (target under 100 ms), and on the same sheet
//     lying askew on a desk in deep shade, where the desk around the sheet is masked first;
//   - the whole detect-recognise path for its 8 formula blocks with a stand-in recogniser:
//     instant (the path's own cost), and one that answers after 200 ms like an online engine,
//     four at a time against one at a time.
// Figures are p50 over a few rounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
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

constexpr int ROUNDS = 11;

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

// Processor time of the whole process (all threads) for one run, p50: beside the wall time, it
// shows the cost when other programs share the cores.
double p50_cpu_ms(int rounds, const std::function<void()>& run) {
  auto cpu_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
  };
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    double t0 = cpu_ms();
    run();
    ms.push_back(cpu_ms() - t0);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void row(const char* what, double ms, const char* comparison) {
  std::printf("  %-44s %8.1f ms   %s\n", what, ms, comparison);
}

}  // namespace

int main() {
  const testing::BenchWorksheet sheet = testing::bench_worksheet();
  const testing::Page& page = sheet.page;
  const testing::Photo& photo = sheet.photo;
  const std::vector<testing::Block>& blocks = sheet.blocks;

  std::string load_average = "?";
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char text[64] = {};
    if (std::fgets(text, sizeof text, f)) load_average = std::string(text, std::strcspn(text, " "));
    std::fclose(f);
  }
  std::printf("photo bench: %dx%d JPEG (%.1f MB, EXIF orientation %d), %u hardware threads (load %s), p50 of %d rounds\n",
              page.image.cols, page.image.rows, photo.jpeg.size() / 1e6, testing::BENCH_ORIENTATION,
              std::thread::hardware_concurrency(), load_average.c_str(), ROUNDS);

  // The camera's file without its Exif segment: the stored pixels, still lying on their side.
  const std::string sideways_jpeg = photo.jpeg.substr(0, 2) + photo.jpeg.substr(2 + 36);
  cv::Mat stored_grey = decode_image_grey(sideways_jpeg);
  cv::Mat upright_grey = rotate_clockwise(stored_grey, 90);
  cv::Mat upright = decode_image(photo.jpeg);
  std::printf("\norientation and black-and-white scan\n");
  double decode_ms = p50_ms(ROUNDS, [&] { decode_image_grey(sideways_jpeg); });
  row("JPEG decode, luminance only", decode_ms, "");
  double turn_ms = p50_ms(ROUNDS, [&] { rotate_clockwise(stored_grey, 90); });
  row("orientation: quarter turn", turn_ms, "");
  double scan_ms = p50_ms(ROUNDS, [&] { scan_bw(upright_grey); });
  row("scan_bw", scan_ms, "");
  double both = p50_ms(ROUNDS, [&] { scan_bw(rotate_clockwise(stored_grey, 90)); });
  row("orientation + scan", both, both < 150 ? "target < 150 ms: met" : "target < 150 ms: MISSED");
  double whole = p50_ms(ROUNDS, [&] { scan_bw(decode_image_grey(photo.jpeg)); });
  row("decode + orientation + scan", whole, "(from the camera's bytes)");
  PhotoParams scan_params;
  scan_params.scan = true;
  std::string png;
  double process_ms = p50_ms(ROUNDS, [&] { png = process(photo.jpeg, scan_params); });
  char note[128];
  std::snprintf(note, sizeof note, "(the scan as PNG, %.0f KB)", png.size() / 1e3);
  row("process(scan=1)", process_ms, note);
  PhotoParams colour_params;
  colour_params.rot = 90;
  colour_params.crop = Crop{0.05, 0.05, 0.95, 0.95};
  double colour_ms = p50_ms(ROUNDS, [&] { process(photo.jpeg, colour_params); });
  row("process(rot=90, crop): colour JPEG q92", colour_ms, "");
  double preview_ms = p50_ms(ROUNDS, [&] { preview_data_url(photo.jpeg, 90, Crop{0.05, 0.05, 0.95, 0.95}); });
  row("preview_data_url(rot=90, crop), 1280 px", preview_ms, "");

  std::vector<Box> boxes;
  std::printf("\nformula box detection\n");
  double load_ms = p50_ms(ROUNDS, [&] { decode_image(photo.jpeg); });
  row("load in colour (decode + orientation)", load_ms, "(what the detect route reads first)");
  double detect_ms = p50_ms(ROUNDS, [&] { boxes = detect(upright); });
  double detect_cpu = p50_cpu_ms(ROUNDS, [&] { detect(upright); });
  std::snprintf(note, sizeof note, "target < 100 ms: %s (%zu boxes for %zu blocks; CPU %.1f ms)",
                detect_ms < 100 ? "met" : "MISSED", boxes.size(), blocks.size(), detect_cpu);
  row("detect", detect_ms, note);
  {
    testing::Shot askew;
    askew.turn_degrees = 10;
    askew.shade = 0.7;
    // The desk shows as the page's outer tenth: the same blocks, shrunk onto the sheet.
    std::vector<testing::Block> on_sheet = blocks;
    for (auto& b : on_sheet) b = {b.kind, b.content, 0.1 + 0.8 * b.x, 0.1 + 0.8 * b.y, 0.8 * b.size};
    cv::Mat on_desk = testing::photograph(testing::draw_page(on_sheet, {4000, 3000}, true), askew).upright;
    double desk_ms = p50_ms(ROUNDS, [&] { boxes = detect(on_desk); });
    double desk_cpu = p50_cpu_ms(ROUNDS, [&] { detect(on_desk); });
    std::snprintf(note, sizeof note, "target < 100 ms: %s (%zu boxes for %zu blocks; CPU %.1f ms)",
                  desk_ms < 100 ? "met" : "MISSED", boxes.size(), on_sheet.size(), desk_cpu);
    row("detect, the sheet at 10 deg on a desk, shaded", desk_ms, note);
  }

  std::printf("\ndetect + recognise the boxes with a stand-in recogniser (from the camera's bytes)\n");
  auto instant = [](const cv::Mat&) { return BoxRecognition{"x", "stand-in", ""}; };
  std::atomic<int> running{0}, peak{0};
  auto online = [&](const cv::Mat&) {
    int now = ++running;
    for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    --running;
    return BoxRecognition{"x", "stand-in", ""};
  };
  auto path = [&](const RecognizeCrop& recognise, int parallel) {
    cv::Mat image = load(photo.jpeg);
    return recognize_boxes(image, detect(image), recognise, parallel);
  };
  double path_instant = p50_ms(ROUNDS, [&] { path(instant, CLOUD_PARALLEL); });
  row("instant stand-in", path_instant, "(the path's own cost: load, detect, crops)");
  double path_online4 = p50_ms(3, [&] { path(online, CLOUD_PARALLEL); });
  int peak4 = peak.exchange(0);
  double path_online1 = p50_ms(3, [&] { path(online, 1); });
  int peak1 = peak.exchange(0);
  std::snprintf(note, sizeof note, "vs %.0f ms one at a time (%.1fx); at once: %d and %d", path_online1,
                path_online1 / path_online4, peak4, peak1);
  row("200 ms online stand-in, 4 at a time", path_online4, note);
  std::printf("  (placing the formulas on the slide is measured by the slides bench)\n");
  return 0;
}
