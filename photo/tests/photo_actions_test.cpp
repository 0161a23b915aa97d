/*
 * Tests the photo actions from request string to output bytes: parse_action reads a head and its
 * rot, crop and scan parameters, load decodes a photo and turns it upright by its EXIF tag,
 * rotate_crop turns and then crops in the turned frame, scan_bw and the morphology helpers make a
 * black-on-white scan, and process and preview_data_url chain these steps. Failures surface as
 * BadInput carrying a code and a user message, which error_message captures. Reference results
 * come from OpenCV, from double-precision formulas written out in the test, or from a synthetic
 * shaded worksheet that the ShadedPage fixture builds once for its suite.
 */
#include "photo/photo_actions.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <opencv2/imgproc.hpp>

#include "foundation/errors.h"
#include "photo/image.h"
#include "photo/morphology.h"
#include "photo/tests/synthetic_page.h"

namespace mwk::photo {
namespace {

// Runs f and returns the BadInput message, storing the code when asked; it returns an empty string
// if f does not throw, and any other exception escapes.
std::string error_message(const std::function<void()>& f, std::string* code = nullptr) {
  try {
    f();
  } catch (const BadInput& e) {
    if (code) *code = e.code();
    return e.message();
  }
  return "";
}

// One parse expectation; head and the params fields are checked only when error is empty.
struct ParseCase {
  const char* action;
  const char* head;
  bool photo;
  int rot;
  bool crop;
  bool scan;
  const char* error;
};

TEST(ParseAction, HeadsAndParameters) {
  // Traced: the head is trimmed and lower-cased, a repeated rot keeps the last, an empty value
  // leaves the default, only scan=1 turns scanning on, %2C decodes to a comma, and heads without
  // photo params accept anything, even rot=45.
  const ParseCase cases[] = {
      {"ppt_picture", "ppt_picture", true, 0, false, false, ""},
      {"  PPT_PICTURE?rot=90  ", "ppt_picture", true, 90, false, false, ""},
      {"ppt_picture?rot=", "ppt_picture", true, 0, false, false, ""},
      {"ppt_picture?rot=90&rot=180", "ppt_picture", true, 180, false, false, ""},
      {"ppt_picture?rot=90&crop=0.1,0.2,0.9,0.8&scan=1", "ppt_picture", true, 90, true, true, ""},
      {"photo_scan_preview?rot=270&crop=", "photo_scan_preview", true, 270, false, false, ""},
      {"ppt_picture?scan=true", "ppt_picture", true, 0, false, false, ""},
      {"ppt_picture?scan", "ppt_picture", true, 0, false, false, ""},
      {"ppt_picture?crop=0.1%2C0.2%2C0.9%2C0.8", "ppt_picture", true, 0, true, false, ""},
      {"insert_ppt?rot=45", "insert_ppt", false, 0, false, false, ""},
      {"photo_other?rot=90", "photo_other", false, 0, false, false, ""},
      {"ppt_picture?rot=45", "", true, 0, false, false, "旋转角度不对"},
      {"ppt_picture?rot=abc", "", true, 0, false, false, "旋转角度不对"},
      {"ppt_picture?rot=90.0", "", true, 0, false, false, "旋转角度不对"},
      {"ppt_picture?rot=-90", "", true, 0, false, false, "旋转角度不对"},
      {"ppt_picture?crop=0.1,0.2,0.9", "", true, 0, false, false, "裁剪框格式不对"},
      {"ppt_picture?crop=0.1,0.2,0.9,0.8,0.5", "", true, 0, false, false, "裁剪框格式不对"},
      {"ppt_picture?crop=a,b,c,d", "", true, 0, false, false, "裁剪框格式不对"},
      {"ppt_picture?crop=0.5,0.2,0.4,0.8", "", true, 0, false, false, "裁剪框超出照片范围"},
      {"ppt_picture?crop=0.1,0.2,1.1,0.8", "", true, 0, false, false, "裁剪框超出照片范围"},
      {"ppt_picture?crop=-0.1,0.2,0.9,0.8", "", true, 0, false, false, "裁剪框超出照片范围"},
      {"ppt_picture?crop=nan,0.2,0.9,0.8", "", true, 0, false, false, "裁剪框超出照片范围"},
      {"ppt_picture?crop=0.1,0.1,0.11,0.9", "", true, 0, false, false, "裁剪框太小了"},
      {"photo_scan_preview?crop=0.1,0.5,0.9,0.51", "", true, 0, false, false, "裁剪框太小了"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Every failing case must carry the same bad_photo_params code, whichever message it has.
    if (*c.error) {
      std::string code;
      EXPECT_EQ(error_message([&] { parse_action(c.action); }, &code), c.error);
      EXPECT_EQ(code, "bad_photo_params");
      continue;
    }
    PhotoAction a = parse_action(c.action);
    EXPECT_EQ(a.head, c.head);
    ASSERT_EQ(a.params.has_value(), c.photo);
    if (!c.photo) continue;
    EXPECT_EQ(a.params->rot, c.rot);
    EXPECT_EQ(a.params->crop.has_value(), c.crop);
    EXPECT_EQ(a.params->scan, c.scan);
    // any() must be true exactly when some parameter differs from its default.
    EXPECT_EQ(a.params->any(), c.rot != 0 || c.crop || c.scan);
  }
  // The four crop numbers keep their order, x0 first and y1 last.
  auto crop = parse_action("ppt_picture?crop=0.1,0.2,0.9,0.8").params->crop;
  EXPECT_DOUBLE_EQ(crop->x0, 0.1);
  EXPECT_DOUBLE_EQ(crop->y1, 0.8);
}

// Four quadrants of distinct grey: top left 10, top right 80, bottom left 160, bottom right 240.
cv::Mat quadrants(int w, int h) {
  // The right and bottom parts take w - w/2 and h - h/2, so odd sizes still fill the whole
  // picture.
  cv::Mat m(h, w, CV_8UC1, cv::Scalar(10));
  m(cv::Rect(w / 2, 0, w - w / 2, h / 2)).setTo(80);
  m(cv::Rect(0, h / 2, w / 2, h - h / 2)).setTo(160);
  m(cv::Rect(w / 2, h / 2, w - w / 2, h - h / 2)).setTo(240);
  return m;
}

TEST(RotateCrop, TurnsClockwiseThenCropsWithEvenRounding) {
  cv::Mat q = quadrants(40, 20);
  // 40 × 20 turned clockwise becomes 20 × 40: the bottom-left quadrant moves to the top left, the
  // top-left to the top right and the top-right to the bottom right.
  cv::Mat turned = rotate_crop(q, 90, std::nullopt);
  ASSERT_EQ(turned.size(), cv::Size(20, 40));
  EXPECT_EQ(turned.at<uchar>(0, 0), 160);   // bottom left came to the top left
  EXPECT_EQ(turned.at<uchar>(0, 19), 10);
  EXPECT_EQ(turned.at<uchar>(39, 19), 80);
  // Counter-clockwise brings the top-right 80 to the top left; a half turn brings the bottom-right
  // 240.
  EXPECT_EQ(rotate_crop(q, 270, std::nullopt).at<uchar>(0, 0), 80);
  EXPECT_EQ(rotate_crop(q, 180, std::nullopt).at<uchar>(0, 0), 240);
  // 0.125 * 20 = 2.5 rounds to 2, 0.625 * 20 = 12.5 rounds to 12.
  cv::Mat cut = rotate_crop(q, 0, Crop{0.125, 0.125, 0.625, 0.975});
  EXPECT_EQ(cut.size(), cv::Size(25 - 5, 20 - 2));  // x: 5..25, y: 2..20 (19.5 -> 20)
  // A crop under 8 pixels a side on a small picture leaves it whole.
  EXPECT_EQ(rotate_crop(q, 0, Crop{0.1, 0.1, 0.2, 0.9}).size(), q.size());
}

TEST(RotateCrop, CropOfTheTurnedPictureForEveryTurn) {
  cv::RNG rng(5);
  cv::Mat m(37, 53, CV_8UC3);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  // Each flag is the OpenCV equivalent of a clockwise angle, used to build the reference.
  const std::pair<int, cv::RotateFlags> turns[] = {
      {90, cv::ROTATE_90_CLOCKWISE}, {180, cv::ROTATE_180}, {270, cv::ROTATE_90_COUNTERCLOCKWISE}};
  for (const Crop& c : {Crop{0.1, 0.2, 0.9, 0.8}, Crop{0.0, 0.0, 0.5, 1.0}, Crop{0.33, 0.05, 0.97, 0.41}}) {
    for (auto [rot, flag] : turns) {
      SCOPED_TRACE(::testing::Message() << rot << " " << c.x0 << "," << c.y0);
      cv::Mat turned;
      cv::rotate(m, turned, flag);
      // nearbyint rounds halves to even in the default rounding mode, the rounding rotate_crop
      // must match.
      auto px = [](double v, int size) { return static_cast<int>(std::nearbyint(v * size)); };
      // The crop fractions are measured on the turned picture, not the source.
      cv::Rect box(px(c.x0, turned.cols), px(c.y0, turned.rows), 0, 0);
      box.width = px(c.x1, turned.cols) - box.x;
      box.height = px(c.y1, turned.rows) - box.y;
      cv::Mat got = rotate_crop(m, rot, c);
      ASSERT_EQ(got.size(), box.size());
      EXPECT_EQ(cv::norm(got, turned(box), cv::NORM_INF), 0);
    }
  }
}

TEST(Load, UprightByExifBeforeTheRotation) {
  cv::Mat upright = quadrants(64, 32);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    // The picture is pre-turned by the inverse of the tag so that honouring the tag restores it; 6
    // and 8 undo each other and every other orientation undoes itself.
    int inverse = orientation == 6 ? 8 : orientation == 8 ? 6 : orientation;
    std::string jpeg = testing::with_exif_orientation(encode_jpeg(apply_orientation(upright, inverse), 100),
                                                      orientation);
    cv::Mat loaded = load(jpeg);
    ASSERT_EQ(loaded.size(), upright.size());
    // Six levels of slack cover the error of a quality-100 JPEG.
    EXPECT_LE(cv::norm(loaded, upright, cv::NORM_INF), 6);
    cv::Mat turned = rotate_crop(loaded, 90, std::nullopt);
    // The quarter turn acts on the uprighted picture: its bottom-left 160 moves to the top left.
    EXPECT_NEAR(turned.at<uchar>(0, 0), 160, 6);
  }
}

TEST(Load, RefusesWhatIsNoPhoto) {
  std::string code;
  // An empty body gets the no_image code, distinct from bad_image.
  EXPECT_EQ(error_message([] { load(""); }, &code), "没有收到照片");
  EXPECT_EQ(code, "no_image");
  std::string good = encode_jpeg(quadrants(64, 64), 90);
  // 200 bytes of 0x55 overwrite everything after the SOI marker, headers included.
  std::string corrupt = good.substr(0, 2) + std::string(200, '\x55') + good.substr(202);
  std::string truncated = good.substr(0, good.size() / 2);
  for (const std::string& bytes : {corrupt, truncated, std::string("GIF89a....")}) {
    EXPECT_EQ(error_message([&] { load(bytes); }, &code), "收到的不是能打开的图片");
    EXPECT_EQ(code, "bad_image");
  }
}

// ru_maxrss is the peak resident size so far and never falls, so a difference bounds the peak
// growth during the code run in between.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(Load, RefusesADecompressionBombBeforeDecoding) {
  // A PNG whose header claims 20000 x 20000 grey pixels (400 million, over the limit), followed
  // by a little compressed data: a decoder that trusted the header would allocate 400 MB.
  std::string png = encode_png(cv::Mat(1, 1, CV_8UC1, cv::Scalar(0)));
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // Bytes 16 to 23 are IHDR's width and height; with the stale CRC either check may refuse the
  // file, and the memory check below shows no large buffer was made.
  std::string bomb = png.substr(0, 16) + be32(20000) + be32(20000) + png.substr(24);  // CRC left stale on purpose
  long before = peak_rss_kib();
  std::string code;
  EXPECT_EQ(error_message([&] { load(bomb); }, &code), "收到的不是能打开的图片");
  EXPECT_EQ(code, "bad_image");
  try {
    load(bomb);
  } catch (const BadInput& e) {
    // The hint, not only the code, must contain that text.
    EXPECT_NE(e.hint().find("1 亿像素"), std::string::npos) << e.hint();
  }
  // A JPEG whose header claims 30000 x 30000.
  std::string jpeg = encode_jpeg(cv::Mat(8, 8, CV_8UC1, cv::Scalar(0)), 90);
  size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // Height at +5 and +6 and width at +7 and +8 after the FF C0 marker, big-endian.
  jpeg[sof + 5] = static_cast<char>(30000 >> 8);
  jpeg[sof + 6] = static_cast<char>(30000 & 0xFF);
  jpeg[sof + 7] = static_cast<char>(30000 >> 8);
  jpeg[sof + 8] = static_cast<char>(30000 & 0xFF);
  EXPECT_EQ(error_message([&] { load(jpeg); }, &code), "收到的不是能打开的图片");
  // Decoding either would have needed hundreds of megabytes.
  EXPECT_LT(peak_rss_kib() - before, 32 * 1024);
}

TEST(Morphology, ClosingMatchesOpenCvWithTheEllipse) {
  cv::RNG rng(7);
  // 1 × 1 and 3 × 50 are smaller than the kernel, so borders dominate; every kernel size is odd.
  for (auto [w, h, k] : std::vector<std::tuple<int, int, int>>{{1, 1, 7}, {3, 50, 7}, {61, 40, 15}, {70, 300, 15}, {200, 150, 31}, {120, 90, 49}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h << " k=" << k);
    cv::Mat m(h, w, CV_8UC1);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    cv::Mat expected;
    // OpenCV's closing with its own ellipse element is the reference; any pixel difference fails.
    cv::morphologyEx(m, expected, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_ELLIPSE, {k, k}));
    EXPECT_EQ(cv::norm(close_ellipse(m, k), expected, cv::NORM_INF), 0);
  }
  // One entry per row of the 7 × 7 ellipse: the end rows hold only the centre pixel and the middle
  // three span the full width.
  EXPECT_EQ(ellipse_half_widths(7), (std::vector<int>{0, 2, 3, 3, 3, 2, 0}));
}

TEST(Morphology, AreaShrinkCountsPartlyCoveredPixels) {
  cv::RNG rng(11);
  cv::Mat m(37, 53, CV_8UC1);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  for (cv::Size size : {cv::Size(13, 9), cv::Size(53, 37), cv::Size(1, 1), cv::Size(20, 37)}) {
    cv::Mat got = area_shrink(m, size);
    // Reference in double precision straight from the definition.
    double sx = double(m.cols) / size.width, sy = double(m.rows) / size.height;
    for (int j = 0; j < size.height; ++j) {
      for (int i = 0; i < size.width; ++i) {
        double sum = 0;
        for (int y = 0; y < m.rows; ++y) {
          // cy is the overlap of source row y with target row j; slivers under 0.001 are float
          // noise and are skipped.
          double cy = std::min<double>(y + 1, (j + 1) * sy) - std::max<double>(y, j * sy);
          if (cy <= 0.001) continue;
          for (int x = 0; x < m.cols; ++x) {
            double cx = std::min<double>(x + 1, (i + 1) * sx) - std::max<double>(x, i * sx);
            // Each source pixel counts by the share of the target cell it covers, so the weights
            // of one cell sum to 1.
            if (cx > 0.001) sum += m.at<uchar>(y, x) * (cx / sx) * (cy / sy);
          }
        }
        // Half a grey level allows for rounding to uchar, plus a little float slack.
        EXPECT_LE(std::abs(got.at<uchar>(j, i) - sum), 0.5 + 1e-3) << i << "," << j;
      }
    }
  }
}

// A worksheet in the shade: the scan makes the paper white and the strokes black.
class ShadedPage : public ::testing::Test {
 protected:
  // Built once for the whole suite and shared by its tests; TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    using testing::Block;
    auto page = testing::draw_page({{Block::text, "已知物体的质量和速度，求动能", 0.08, 0.1},
                                    {Block::formula, "E_k=\\frac{1}{2}mv^2", 0.1, 0.3, 0.05},
                                    {Block::formula, "\\sqrt{b^2-4ac}", 0.55, 0.6, 0.05}},
                                   {1600, 1200});
    testing::Shot shot;
    shot.shade = 0.55;
    shot.orientation = 6;
    photo_ = new testing::Photo(testing::photograph(page, shot));
  }
  static void TearDownTestSuite() { delete photo_; }
  static testing::Photo* photo_;
};
testing::Photo* ShadedPage::photo_ = nullptr;

TEST_F(ShadedPage, ScanIsBlackStrokesOnWhitePaper) {
  cv::Mat scan = scan_bw(load(photo_->jpeg));
  ASSERT_EQ(scan.type(), CV_8UC1);
  // Set MWK_PHOTO_TEST_DUMP to a folder to look at the photo and its scan.
  if (const char* dump = std::getenv("MWK_PHOTO_TEST_DUMP")) {
    std::ofstream(std::string(dump) + "/shaded page.jpg", std::ios::binary) << photo_->jpeg;
    std::ofstream(std::string(dump) + "/shaded page scan.png", std::ios::binary) << encode_png(scan);
  }
  // Equal sizes let the ink masks below line up with the scan.
  ASSERT_EQ(scan.size(), photo_->ink.size());
  cv::Mat near_ink, stroke_core;
  // Paper is everything beyond the 9 × 9 dilation's reach of 4 pixels from ink; the 3 × 3 erosion
  // leaves only stroke interiors, free of edge blur.
  cv::dilate(photo_->ink, near_ink, cv::Mat::ones(9, 9, CV_8U));
  cv::erode(photo_->ink, stroke_core, cv::Mat::ones(3, 3, CV_8U));
  cv::Mat paper = near_ink == 0;
  cv::Mat grey_pixels = (scan > 0) & (scan < 255);
  int paper_pixels = cv::countNonZero(paper);
  // At least 99.9% of the paper must be pure white, and at most 0.1% grey.
  EXPECT_GE(cv::countNonZero(paper & (scan == 255)), paper_pixels * 0.999) << "paper stays white in the shade";
  EXPECT_LE(cv::countNonZero(grey_pixels & paper), paper_pixels * 0.001) << "grey only at stroke edges";
  int core = cv::countNonZero(stroke_core);
  // Guards against a near-empty mask letting the stroke check pass trivially.
  ASSERT_GT(core, 1000);
  EXPECT_GE(cv::countNonZero(stroke_core & (scan == 0)), core * 0.9) << "strokes are black";
  // The photo itself is far from that: its shaded corner is much darker than its bright one.
  cv::Mat grey;
  cv::cvtColor(photo_->upright, grey, cv::COLOR_BGR2GRAY);
  // Pixels 5 in from the top-left and bottom-right corners must differ by more than 80 levels in
  // the photo.
  EXPECT_GT(grey.at<uchar>(5, 5) - grey.at<uchar>(grey.rows - 5, grey.cols - 5), 80);
}

TEST_F(ShadedPage, ProcessAndPreview) {
  PhotoParams params;
  params.rot = 90;
  params.crop = Crop{0.1, 0.2, 0.9, 0.8};
  params.scan = true;
  // Rotating, cropping and scanning together must give a one-channel PNG.
  std::string png = process(photo_->jpeg, params);
  // Bytes 1 to 3 of the PNG signature spell PNG.
  ASSERT_EQ(png.substr(1, 3), "PNG");
  cv::Mat scanned = decode_image(png);
  EXPECT_EQ(scanned.channels(), 1);
  // Turned a quarter: 1200 x 1600, then cropped to 80% x 60%.
  EXPECT_EQ(scanned.size(), cv::Size(960, 960));
  params.scan = false;
  // Without scan the result is a colour JPEG, starting with the FF of its SOI marker.
  std::string jpeg = process(photo_->jpeg, params);
  ASSERT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
  EXPECT_EQ(decode_image(jpeg).channels(), 3);
  std::string url = preview_data_url(photo_->jpeg, 0, std::nullopt);
  // rfind from position 0 can only match at the start, so this tests the prefix.
  EXPECT_EQ(url.rfind("data:image/png;base64,", 0), 0u);
}

TEST(Scan, NormalisesAgainstThePaperThenLevels) {
  // Paper at 200 with a small mark of 120 and a smaller one of 60: the closing wipes the marks
  // out of the background, which stays 200 everywhere.
  cv::Mat page(200, 200, CV_8UC1, cv::Scalar(200));
  page(cv::Rect(100, 100, 3, 3)).setTo(120);
  page(cv::Rect(40, 40, 2, 2)).setTo(60);
  cv::Mat scan = scan_bw(page);
  // The background 200 normalises to 255 and stays white.
  EXPECT_EQ(scan.at<uchar>(10, 10), 255);   // n = 255
  // The divisor 105 is the span from the black level 110 to the white level 215.
  EXPECT_EQ(scan.at<uchar>(101, 101), 104);  // n = round(120 * 255 / 200) = 153, (153 - 110) * 255 / 105 = 104.4
  EXPECT_EQ(scan.at<uchar>(40, 40), 0);     // n = 77, below the black level
}

TEST(Scan, TinyPicturesStillScan) {
  // Sizes down to 1 × 1, below any kernel, must still give a one-channel picture of the same size.
  for (cv::Size size : {cv::Size(1, 1), cv::Size(2, 9), cv::Size(7, 3), cv::Size(30, 4)}) {
    cv::Mat m(size, CV_8UC3, cv::Scalar(200, 200, 200));
    m.at<cv::Vec3b>(0, 0) = {10, 10, 10};
    cv::Mat scan = scan_bw(m);
    EXPECT_EQ(scan.size(), size);
    EXPECT_EQ(scan.type(), CV_8UC1);
  }
}

TEST(Preview, LargePhotoShrinksToTheLongestEdge) {
  // With the longest edge at 1280, 4000 × 3000 shrinks by 0.32 to 1280 × 960.
  cv::Mat big(3000, 4000, CV_8UC3, cv::Scalar(200, 210, 220));
  cv::line(big, {100, 100}, {3900, 2900}, cv::Scalar(20, 20, 20), 12);
  std::string url = preview_data_url(encode_jpeg(big, 85), 0, std::nullopt);
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  // Decode the Base64 text back to the PNG.
  std::string b64 = url.substr(prefix.size()), bytes;
  int value = 0, bits = 0;
  for (char c : b64) {
    // Padding ends the data; each character adds 6 bits, and a byte is emitted whenever 8 are
    // pending.
    if (c == '=') break;
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    value = (value << 6) | static_cast<int>(std::strchr(digits, c) - digits);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  cv::Mat preview = decode_image(bytes);
  EXPECT_EQ(preview.size(), cv::Size(1280, 960));
  EXPECT_EQ(preview.channels(), 1);
  // The line from (100, 100) to (3900, 2900) passes the centre (2000, 1500), which lands on (640,
  // 480) here; the preview must come out pure black and white.
  EXPECT_EQ(preview.at<uchar>(480, 640), 0);    // on the line
  // Row 100, column 1000 maps back to about (3125, 312), far from the line.
  EXPECT_EQ(preview.at<uchar>(100, 1000), 255);  // paper
}

}  // namespace
}  // namespace mwk::photo
