/*
 * Checks formula-box detection on synthetic photos, along with the helpers around it: merging and
 * band sorting of boxes, validation of boxes sent by the phone, cropping, the looks-like-text
 * check, and parallel recognition of boxes. The detection tests draw a page with
 * `testing::draw_page` and photograph it with a chosen EXIF orientation, tilt, shade and shadow.
 * They then run `load` and `detect` and compare the found boxes with groups of drawn blocks.
 * `StandIn` replaces the recognition engine: it records how many calls overlap and which threads
 * ran them, and fails on chosen crop widths. This lets `recognize_boxes` be checked for result
 * order, isolated failures and its worker limit.
 */
#include "photo/formula_boxes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "photo/image.h"
#include "photo/photo_actions.h"
#include "photo/tests/synthetic_page.h"

namespace mwk::photo {
namespace {

using testing::Block;

// One photo scenario. The cases below use aggregate initialisation in field order, so a trailing
// `true, 6, 5, 0.7` sets sheet_outline, orientation, turn_degrees and shade. Omitted fields keep
// orientation 1, a 1.5 degree turn, shade 0.45, the dark desk and no hard shadow.
struct DetectCase {
  const char* name;
  std::vector<Block> blocks;
  std::vector<std::vector<int>> expected;  // each found box: the blocks it holds
  bool sheet_outline = false;
  int orientation = 1;
  double turn_degrees = 1.5;
  double shade = 0.45;
  cv::Scalar desk = testing::DARK_DESK;
  cv::Rect2d hard_shadow = {};
};

// Each expected box (the union of its blocks) must be covered at least half by a found box.
void expect_found(const std::vector<Box>& found, const std::vector<Box>& blocks,
                  const std::vector<std::vector<int>>& expected) {
  // ASSERT_EQ in a void helper returns from this helper only, so a count mismatch skips the
  // coverage checks while the calling test goes on to its next case.
  ASSERT_EQ(found.size(), expected.size());
  for (const auto& group : expected) {
    // Boxes are [left, top, right, bottom]: the union takes the minimum of the first two and the
    // maximum of the last two. For example, group {2, 3} joins "a=9.8" at x 0.1 with its unit at x
    // 0.27 into one expected box.
    Box want = blocks[static_cast<size_t>(group[0])];
    for (int i : group) {
      const Box& b = blocks[static_cast<size_t>(i)];
      want = {std::min(want[0], b[0]), std::min(want[1], b[1]), std::max(want[2], b[2]), std::max(want[3], b[3])};
    }
    // Only the best-covering found box counts for each group; the exact count check above is what
    // limits the number of found boxes.
    double best = 0;
    for (const Box& f : found) best = std::max(best, testing::coverage(want, f));
    EXPECT_GE(best, 0.5) << "block " << group[0] << " at " << want[0] << "," << want[1];
  }
}

// With MWK_PHOTO_TEST_DUMP set to a folder, the photo is kept there with the boxes found.
void keep_for_inspection(const std::string& name, const std::string& jpeg, const std::vector<Box>& found) {
  const char* dump = std::getenv("MWK_PHOTO_TEST_DUMP");
  if (!dump) return;
  // Found boxes are fractions of the width and height, scaled here to pixels and drawn in red (BGR
  // order), 3 px thick.
  cv::Mat shown = load(jpeg).clone();
  for (const Box& b : found)
    cv::rectangle(shown, cv::Point(int(b[0] * shown.cols), int(b[1] * shown.rows)),
                  cv::Point(int(b[2] * shown.cols), int(b[3] * shown.rows)), cv::Scalar(0, 0, 255), 3);
  // The folder must already exist; if the stream cannot open, nothing is written and nothing
  // throws.
  std::ofstream(std::string(dump) + "/" + name + ".jpg", std::ios::binary) << encode_jpeg(shown, 85);
}

TEST(Detect, OneBoxPerFormulaBlockInPhotos) {
  const std::vector<DetectCase> cases = {
      {"question and three formulas",
       {{Block::text, "已知物体的质量为两千克，求下列各量", 0.06, 0.06},
        {Block::formula, "E_k=\\frac{1}{2}mv^2", 0.1, 0.22, 0.045},
        {Block::formula, "x^2+2x+1=0", 0.1, 0.45, 0.045},
        {Block::formula, "x=\\frac{-b\\pm\\sqrt{b^2-4ac}}{2a}", 0.1, 0.65, 0.045}},
       {{0}, {1}, {2}, {3}}, false, 6},
      {"two formulas side by side, a value and its unit joined",
       {{Block::formula, "F=ma", 0.08, 0.2, 0.05},
        {Block::formula, "v=\\frac{s}{t}", 0.62, 0.2, 0.05},
        {Block::formula, "a=9.8", 0.1, 0.6, 0.05},
        {Block::text, "米每秒", 0.27, 0.6, 0.05}},
       {{0}, {1}, {2, 3}}, false, 3},
      {"sheet outline on a desk",
       {{Block::formula, "\\sqrt{a^2+b^2}", 0.2, 0.3, 0.05}, {Block::text, "这是勾股定理的结论", 0.2, 0.6, 0.04}},
       {{0}, {1}}, true, 8, 0.4},
      // A sheet lying askew: its slanted edges against the desk must not come back as boxes.
      {"sheet at 2 degrees on a desk, deep shade",
       {{Block::formula, "\\sqrt{a^2+b^2}", 0.2, 0.3, 0.05}, {Block::text, "这是勾股定理的结论", 0.2, 0.6, 0.04}},
       {{0}, {1}}, true, 1, 2, 0.7},
      {"sheet at 5 degrees on a desk, deep shade",
       {{Block::formula, "E_k=\\frac{1}{2}mv^2", 0.15, 0.2, 0.05},
        {Block::formula, "x^2+2x+1=0", 0.15, 0.45, 0.045},
        {Block::text, "求物体的动能", 0.15, 0.68, 0.04},
        {Block::formula, "p=mv", 0.62, 0.74, 0.045}},
       {{0}, {1}, {2}, {3}}, true, 6, 5, 0.7},
      {"sheet at 10 degrees on a desk, deep shade",
       {{Block::formula, "v=\\frac{s}{t}", 0.25, 0.25, 0.05}, {Block::formula, "F=ma", 0.25, 0.55, 0.05}},
       {{0}, {1}}, true, 3, -10, 0.7},
      {"sheet at 5 degrees on a light wooden desk, deep shade",
       {{Block::formula, "E_k=\\frac{1}{2}mv^2", 0.15, 0.2, 0.05},
        {Block::formula, "x^2+2x+1=0", 0.15, 0.45, 0.045},
        {Block::formula, "p=mv", 0.62, 0.74, 0.045}},
       {{0}, {1}, {2}}, true, 1, 5, 0.7, cv::Scalar(90, 140, 175)},
      {"sheet at 10 degrees on a desk",
       {{Block::formula, "a^2+b^2=c^2", 0.2, 0.3, 0.05}, {Block::text, "请化简上式", 0.2, 0.6, 0.045}},
       {{0}, {1}}, true, 8, 10},
      {"paper filling the photo, formula in the deep-shaded corner",
       {{Block::formula, "a^2+b^2=c^2", 0.1, 0.1, 0.05}, {Block::formula, "\\frac{x+1}{x-1}", 0.72, 0.78, 0.05}},
       {{0}, {1}}, false, 1, 3, 0.7},
      {"paper filling the photo, the phone's shadow over a formula",
       {{Block::formula, "a^2+b^2=c^2", 0.1, 0.1, 0.05}, {Block::formula, "\\frac{x+1}{x-1}", 0.62, 0.72, 0.05}},
       {{0}, {1}}, false, 1, 1.5, 0.45, testing::DARK_DESK, {0.5, 0.6, 0.4, 0.4}},
      {"blank shaded paper", {}, {}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Page page = testing::draw_page(c.blocks, {1600, 1200}, c.sheet_outline, c.desk);
    testing::Shot shot;
    shot.orientation = c.orientation;
    shot.turn_degrees = c.turn_degrees;
    shot.shade = c.shade;
    shot.hard_shadow = c.hard_shadow;
    testing::Photo photo = testing::photograph(page, shot);
    // `load` turns the JPEG upright by its EXIF orientation before detection, and
    // `keep_for_inspection` draws on that same upright picture.
    std::vector<Box> found = detect(load(photo.jpeg));
    keep_for_inspection(c.name, photo.jpeg, found);
    expect_found(found, photo.boxes, c.expected);
    // Each found box must cover less than half the picture's area, so a box drawn around the whole
    // sheet fails the case.
    for (const Box& b : found) EXPECT_LT((b[2] - b[0]) * (b[3] - b[1]), 0.5) << "no box around the whole sheet";
  }
}

// For all eight EXIF orientation values, the loaded picture must come back at the page's 1200 x
// 900, and the same three blocks must be found.
TEST(Detect, SameBoxesWhateverTheCameraOrientation) {
  testing::Page page = testing::draw_page({{Block::formula, "a^2+b^2=c^2", 0.1, 0.15, 0.05},
                                           {Block::formula, "\\frac{x+1}{x-1}", 0.55, 0.5, 0.05},
                                           {Block::text, "请化简上式", 0.1, 0.75, 0.045}},
                                          {1200, 900});
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    testing::Shot shot;
    shot.orientation = orientation;
    testing::Photo photo = testing::photograph(page, shot);
    cv::Mat image = load(photo.jpeg);
    ASSERT_EQ(image.size(), cv::Size(1200, 900));
    std::vector<Box> found = detect(image);
    keep_for_inspection("orientation " + std::to_string(orientation), photo.jpeg, found);
    expect_found(found, photo.boxes, {{0}, {1}, {2}});
  }
}

// Short vertical strokes, like handwriting, filling the rectangle.
void scribble(cv::Mat& page, cv::Rect r) {
  // Strokes start every 9 px, each running from the top edge to the bottom edge while slanting 3
  // px right, drawn 3 px thick in grey 30 on the 235 paper. A stroke that would pass the right
  // edge is not drawn.
  for (int x = r.x; x + 3 <= r.x + r.width; x += 9) cv::line(page, {x, r.y}, {x + 3, r.y + r.height}, cv::Scalar(30), 3);
}

// Block i is 80 + 3i px wide (80 up to 212), on a grid with 310 px between columns and 130 px
// between rows. The page is single-channel grey and goes straight to `detect` without `load`.
TEST(Detect, KeepsTheFortyLargestInBandOrder) {
  // 45 blocks, 5 across and 9 down, widths growing with their number.
  cv::Mat page(1200, 1600, CV_8UC1, cv::Scalar(235));
  std::vector<cv::Rect> rects;
  for (int i = 0; i < 45; ++i) {
    int row = i / 5, col = i % 5;
    rects.emplace_back(40 + col * 310, 30 + row * 130, 80 + i * 3, 40);
    scribble(page, rects.back());
  }
  std::vector<Box> found = detect(page);
  // With 45 blocks and a cap of MAX_BOXES, the five smallest (i = 0..4, the whole first row) are
  // dropped, so found[k] must match rects[k + 5].
  ASSERT_EQ(found.size(), MAX_BOXES);
  // The five narrowest (the first row) are gone; the rest come row by row, left to right.
  for (size_t k = 0; k < found.size(); ++k) {
    const cv::Rect& r = rects[k + 5];
    EXPECT_NEAR(found[k][0], double(r.x) / 1600, 0.02) << k;
    EXPECT_NEAR(found[k][1], double(r.y) / 1200, 0.02) << k;
  }
}

// An empty Mat and a plain coloured page yield nothing; tiny 4-channel images only have to pass
// without throwing.
TEST(Detect, BlankPaperAndEmptyImageGiveNoBoxes) {
  EXPECT_TRUE(detect(cv::Mat()).empty());
  EXPECT_TRUE(detect(cv::Mat(300, 400, CV_8UC3, cv::Scalar(200, 220, 230))).empty());
  for (cv::Size tiny : {cv::Size(1, 1), cv::Size(5, 3), cv::Size(2, 40)}) {
    EXPECT_NO_THROW(detect(cv::Mat(tiny, CV_8UC4, cv::Scalar(0, 0, 0, 255))));
  }
}

TEST(Boxes, MergeAndSort) {
  // Pieces of one formula on a line, less than 0.05 apart, join; stacked formulas do not.
  std::vector<Box> merged = merge_boxes({{0.1, 0.1, 0.3, 0.2}, {0.34, 0.11, 0.5, 0.19}, {0.1, 0.25, 0.3, 0.35}});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], (Box{0.1, 0.1, 0.5, 0.2}));
  // A chain: a joins c only after b has joined a.
  merged = merge_boxes({{0.0, 0.0, 0.1, 0.1}, {0.5, 0.0, 0.6, 0.1}, {0.13, 0.0, 0.47, 0.1}});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0], (Box{0.0, 0.0, 0.6, 0.1}));
  EXPECT_FALSE(same_formula({0.1, 0.1, 0.3, 0.2}, {0.36, 0.1, 0.5, 0.2}));   // gap 0.06
  EXPECT_FALSE(same_formula({0.1, 0.1, 0.3, 0.2}, {0.32, 0.16, 0.5, 0.3}));  // overlap 0.04 of 0.1
  EXPECT_TRUE(same_formula({0.1, 0.1, 0.3, 0.2}, {0.2, 0.15, 0.5, 0.3}));    // overlapping
  EXPECT_FALSE(same_formula({0.1, 0.1, 0.3, 0.1}, {0.31, 0.1, 0.5, 0.1}));   // no height

  // Bands of a twentieth of the height: 0.101 and 0.124 share band 2; 0.126 is band 3.
  std::vector<Box> boxes = {{0.6, 0.126, 0.7, 0.2}, {0.5, 0.124, 0.6, 0.2}, {0.2, 0.101, 0.3, 0.2}, {0.1, 0.5, 0.2, 0.6}};
  // Within one band the boxes are ordered by left edge (0.2, then 0.5); the box at x 0.1 comes
  // last because its band is lower, even though it lies furthest left.
  sort_boxes(boxes);
  EXPECT_EQ(boxes[0][0], 0.2);
  EXPECT_EQ(boxes[1][0], 0.5);
  EXPECT_EQ(boxes[2][0], 0.6);
  EXPECT_EQ(boxes[3][0], 0.1);
}

TEST(Boxes, ValidBoxesFromThePhone) {
  // The test expects only two entries to survive. The first has swapped corners and comes back
  // ordered as (0.1, 0.2, 0.8, 0.6); [0, 0, 1, 1] is the other. Out-of-range, tiny, zero-width,
  // short, string and string-number entries are all dropped.
  auto raw = nlohmann::json::parse(R"([
      [0.8, 0.2, 0.1, 0.6],
      [0.1, 0.1, 1.2, 0.3],
      [0.1, 0.1, 0.11, 0.11],
      [0.1, 0.1, 0.3],
      "box",
      [0.1, "0.1", 0.3, 0.3],
      [0, 0, 1, 1],
      [0.5, 0.5, 0.5, 0.9],
      [-0.1, 0.1, 0.3, 0.3]
  ])");
  std::vector<Box> boxes = valid_boxes(raw);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], (Box{0.1, 0.2, 0.8, 0.6}));
  EXPECT_EQ(boxes[1], (Box{0, 0, 1, 1}));
  EXPECT_TRUE(valid_boxes(nlohmann::json::object()).empty());
  nlohmann::json many = nlohmann::json::array();
  // These 45 valid boxes have tops from 0 to 0.88; the cap keeps the first 40 in input order, so
  // the last kept top is 39/50.
  for (int i = 0; i < 45; ++i) many.push_back({0.0, i / 50.0, 0.5, i / 50.0 + 0.02});
  auto capped = valid_boxes(many);
  ASSERT_EQ(capped.size(), 40u);
  EXPECT_EQ(capped.back()[1], 39 / 50.0);
}

// On a 200 x 100 image, a zero-width box at x 0.5 still gives 2 px across and 40 px down
// (0.2..0.6), in three channels. Reversed corners give 140 x 40 (0.1..0.8 by 0.2..0.6). The 3200 x
// 1000 crop of the large picture comes back halved to 1600 x 500.
TEST(Boxes, CropKeepsTwoPixelsAndTheSizeLimit) {
  cv::Mat grey(100, 200, CV_8UC1, cv::Scalar(128));
  cv::Mat thin = crop(grey, {0.5, 0.2, 0.5, 0.6});
  EXPECT_EQ(thin.size(), cv::Size(2, 40));
  EXPECT_EQ(thin.channels(), 3);
  EXPECT_EQ(crop(grey, {1.0, 1.0, 1.0, 1.0}).size(), cv::Size(2, 2));  // on the far corner
  EXPECT_EQ(crop(grey, {0.8, 0.6, 0.1, 0.2}).size(), cv::Size(140, 40));  // pairs ordered
  cv::Mat big(2000, 3200, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_EQ(crop(big, {0, 0, 1, 0.5}).size(), cv::Size(1600, 500));
}

TEST(Boxes, LooksLikeText) {
  const std::pair<const char*, bool> cases[] = {
      {"\\text{已知物体的质量}", true},
      {"已知物体的质量", true},
      {"\\text {已知物体的质量} \\quad", true},
      {"v=\\text{已知速度}", false},
      {"\\text{速度}", false},
      {"\\text{质量}m\\text{和速度}", true},
      {"\\text{求物体质量}\\frac{a}{b}", false},
      {"\\text{物体的质量}x_1", false},
      {"\\text{物体质量}\\alpha", false},
      {"\\text{求得}abcdefghij", false},
      {"x^2+1", false},
      {"", false},
  };
  for (auto [latex, expected] : cases) EXPECT_EQ(looks_like_text(latex), expected) << latex;
}

// Stand-in recognition: tells the box by its crop's width, keeps count of calls at once.
// A call waits (up to two seconds) for `expected_at_once` calls to be running, so that a slow
// thread start on a busy machine cannot hide how many run together.
struct StandIn {
  // The peak that each call waits to see before it finishes.
  int expected_at_once = 1;
  std::atomic<int> running{0}, peak{0};
  std::mutex names_lock;
  std::set<std::string> threads;

  BoxRecognition operator()(const cv::Mat& crop) {
    int now = ++running;
    // Raises peak to `now` unless it is already at least that high; on failure
    // compare_exchange_weak reloads `seen`, so the loop stops once peak >= now.
    for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    {
      std::lock_guard lock(names_lock);
      threads.insert(log::thread_name());
    }
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Waits until the expected number of calls overlap, or until two seconds pass; the extra 20 ms
    // below keeps overlapping calls alive together.
    while (peak < expected_at_once && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    // Width 30 gives a user-facing BadInput, width 40 a plain runtime_error, and width 20 a result
    // with a note.
    if (crop.cols == 30) throw BadInput("这个框认不出来", "换一个框", "unreadable");
    if (crop.cols == 40) throw std::runtime_error("engine went away");
    return {"x_{" + std::to_string(crop.cols) + "}", "qwen", crop.cols == 20 ? "备注" : ""};
  }
};

std::vector<Box> boxes_of_widths(const std::vector<int>& widths) {
  std::vector<Box> boxes;
  // Each box is w/100 of the width, so on the 100 px wide test images its crop is w pixels wide,
  // which is what StandIn keys on.
  for (int w : widths) boxes.push_back({0.0, 0.0, w / 100.0, 0.5});
  return boxes;
}

TEST(RecognizeBoxes, ResultsInBoxOrderAndOneFailureStaysAlone) {
  cv::Mat image(50, 100, CV_8UC3, cv::Scalar(255, 255, 255));
  for (int parallel : {1, 4}) {
    SCOPED_TRACE(parallel);
    StandIn stand_in;
    // std::ref passes the functor by reference: StandIn holds atomics and a mutex, which cannot be
    // copied, and the test reads its counters afterwards.
    auto results = recognize_boxes(image, boxes_of_widths({20, 30, 50}), std::ref(stand_in), parallel);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].ok);
    EXPECT_EQ(results[0].latex, "x_{20}");
    EXPECT_EQ(results[0].engine, "qwen");
    EXPECT_EQ(results[0].note, "备注");
    // The failing middle box keeps its place, carries the BadInput message, and leaves latex and
    // engine blank.
    EXPECT_FALSE(results[1].ok);
    EXPECT_EQ(results[1].error, "这个框认不出来");
    EXPECT_EQ(results[1].latex, "");
    EXPECT_EQ(results[1].engine, "");
    EXPECT_TRUE(results[2].ok);
    EXPECT_EQ(results[2].latex, "x_{50}");
    EXPECT_EQ(results[2].error, "");
  }
  // A failure that is not user-facing still gets the mapped message, never its English text.
  StandIn stand_in;
  auto results = recognize_boxes(image, boxes_of_widths({40}), std::ref(stand_in), 4);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].ok);
  // An exception that is not BadInput must come back as `friendly`'s message for that same
  // exception.
  EXPECT_EQ(results[0].error, friendly(std::runtime_error("engine went away")).error);
  EXPECT_EQ(results[0].error.find("engine"), std::string::npos);
}

TEST(RecognizeBoxes, RunsAtMostParallelAtOnceOnNamedWorkers) {
  cv::Mat image(50, 100, CV_8UC3, cv::Scalar(255, 255, 255));
  std::vector<int> widths = {11, 12, 13, 14, 15, 16, 17, 18};
  // Each pair is (parallel, expected peak): with 16 allowed but only 8 boxes, the peak is 8.
  for (auto [parallel, peak] : std::vector<std::pair<int, int>>{{4, 4}, {1, 1}, {16, 8}}) {
    SCOPED_TRACE(parallel);
    StandIn stand_in;
    stand_in.expected_at_once = peak;
    auto results = recognize_boxes(image, boxes_of_widths(widths), std::ref(stand_in), parallel);
    ASSERT_EQ(results.size(), widths.size());
    for (size_t i = 0; i < widths.size(); ++i) EXPECT_EQ(results[i].latex, "x_{" + std::to_string(widths[i]) + "}");
    EXPECT_EQ(stand_in.peak, peak);
    if (parallel > 1) {
      // The distinct thread names must equal the peak, and each must start with "photo-recognize-"
      // (rfind at position 0 is a prefix test).
      EXPECT_EQ(stand_in.threads.size(), static_cast<size_t>(peak));
      for (const auto& name : stand_in.threads) EXPECT_EQ(name.rfind("photo-recognize-", 0), 0u) << name;
    }
  }
  // No boxes give no results, and the recognizer is never needed.
  EXPECT_TRUE(recognize_boxes(image, {}, [](const cv::Mat&) { return BoxRecognition{}; }, 4).empty());
}

}  // namespace
}  // namespace mwk::photo
