/*
 * Tests the mirror against a fake window system. The fixture hands a FakeWindows to WordMirror but
 * keeps a raw pointer to it, so each test can rewrite its window list, pictures and reason between
 * calls. Time is driven through `now`, which the mirror reads through the lambda on every call.
 * The tests cover choosing and skipping windows, the error texts for missing, minimized or
 * unreadable windows, the unchanged-frame shortcut, width fitting, and the fallback from a black
 * window capture to the screen.
 */
#include "mirror/word_mirror.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "mirror/frame_image.h"
#include "mirror/tests/fake_windows.h"

namespace mwk::mirror {
namespace {

using testing::FakeWindows;
using testing::window;

// A light page with dark bars every 30 rows from row 40 down, each half the width and 8 rows high,
// so black detection and change hashes have something to see. The default grey of 250 is what the
// fallback test reads back at (5, 5).
cv::Mat page(int width, int height, cv::Scalar colour = {250, 250, 250, 255}) {
  cv::Mat m(height, width, CV_8UC4, colour);
  // some text-like marks so that the picture is not flat
  for (int y = 40; y < height - 40; y += 30) m(cv::Rect(40, y, width / 2, 8)).setTo(cv::Scalar(40, 40, 40, 255));
  return m;
}

// Reads only the JPEG header to get width and height. It returns {-1, -1} when the data is not a
// JPEG, so an empty or broken frame fails the size check instead of passing it.
std::pair<int, int> jpeg_size(const std::string& data) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(data.data()), data.size(), &w, &h, &sub, &space);
  tjDestroy(tj);
  return rc == 0 ? std::pair{w, h} : std::pair{-1, -1};
}

struct MirrorFixture : ::testing::Test {
  // The clock starts an hour past the clock's zero and only moves when a test adds to `now`.
  WordMirror::Clock::time_point now = WordMirror::Clock::time_point{} + std::chrono::hours(1);
  FakeWindows* fake = nullptr;
  std::unique_ptr<WordMirror> mirror;

  void SetUp() override {
    auto windows = std::make_unique<FakeWindows>();
    // Takes the raw pointer before the unique_ptr moves into the mirror; it stays valid as long as
    // the mirror owns the fake.
    fake = windows.get();
    mirror = std::make_unique<WordMirror>(std::move(windows), [this] { return now; });
  }
};

TEST_F(MirrorFixture, PreferredWindowWhileItIsACandidate) {
  fake->windows = {window(1, "a.docx - WPS 文字"), window(2, "b.docx - WPS 文字"), window(3, "WPS Office")};
  // Without a preference the first window in stacking order wins; the start page (3) has no
  // document in its title and ranks last.
  EXPECT_EQ(mirror->find_writer_window(), 1u);
  EXPECT_EQ(mirror->find_writer_window(2), 2u);
  // The teacher closed the preferred document: the mirror follows the front-most one.
  EXPECT_EQ(mirror->find_writer_window(42), 1u);
  fake->windows = {};
  EXPECT_EQ(mirror->find_writer_window(2), std::nullopt);
}

TEST_F(MirrorFixture, UnreachableFor30SecondsOrUntilTheCacheIsAbandoned) {
  fake->windows = {window(1, "a.docx - WPS 文字"), window(2, "b.docx - WPS 文字")};
  mirror->mark_dead(1);
  EXPECT_EQ(mirror->list_writer_windows(), (std::vector<WindowId>{2}));
  // 29 seconds is not more than UNREACHABLE_FOR, so window 1 is still skipped and the preference
  // for it falls through to 2.
  now += std::chrono::seconds(29);
  EXPECT_EQ(mirror->find_writer_window(1), 2u);
  // At 31 seconds the mark has expired: unreachable() erases it and window 1 counts again.
  now += std::chrono::seconds(2);
  EXPECT_EQ(mirror->list_writer_windows(), (std::vector<WindowId>{1, 2}));

  mirror->mark_dead(1);
  mirror->mark_dead(2);
  EXPECT_TRUE(mirror->list_writer_windows().empty());
  mirror->abandon_cache();
  EXPECT_EQ(mirror->list_writer_windows(), (std::vector<WindowId>{1, 2}));
}

TEST_F(MirrorFixture, NoWindowMinimizedAndUnavailable) {
  // With no windows the fake's reason is empty, so the error is the no-window text and no state is
  // attached.
  auto none = mirror->frame_jpeg();
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, NO_WINDOW_TEXT);
  EXPECT_FALSE(none.state);

  auto w = window(5, "a.docx - WPS 文字");
  w.state.minimized = true;
  w.state.left = 30;
  fake->windows = {w};
  fake->pictures[5] = page(1200, 800);
  auto minimized = mirror->frame_jpeg();
  EXPECT_FALSE(minimized.ok);
  EXPECT_EQ(minimized.error, MINIMIZED_TEXT);
  ASSERT_TRUE(minimized.state);
  EXPECT_EQ(minimized.state->left, 30);
  // A minimized window is reported with its state but is never captured.
  EXPECT_EQ(fake->captures, 0);

  fake->windows[0].state.minimized = false;
  fake->pictures.clear();  // neither the window nor the screen can be read
  EXPECT_EQ(mirror->frame_jpeg().error, GRAB_FAILED_TEXT);

  // A non-empty reason takes precedence over everything else, and probe reports it as unsupported.
  fake->reason = "X 服务器没有 Composite 扩展";
  auto unavailable = mirror->frame_jpeg();
  EXPECT_FALSE(unavailable.ok);
  EXPECT_EQ(unavailable.error, fake->reason);
  EXPECT_EQ(mirror->probe(), (nlohmann::json{{"ok", false}, {"supported", false}, {"reason", fake->reason}}));
}

TEST_F(MirrorFixture, UnchangedFrameCarriesNoData) {
  fake->windows = {window(5, "a.docx - WPS 文字")};
  fake->pictures[5] = page(1200, 800);
  auto first = mirror->frame_jpeg();
  ASSERT_TRUE(first.ok);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(jpeg_size(first.data), (std::pair{1200, 800}));
  EXPECT_EQ(first.hash.size(), 32u);

  // Passing the first hash as `since` gives ok with no data and the same hash.
  auto second = mirror->frame_jpeg(1400, 72, first.hash);
  EXPECT_TRUE(second.ok);
  EXPECT_FALSE(second.changed);
  EXPECT_TRUE(second.data.empty());
  EXPECT_EQ(second.hash, first.hash);

  // One typed character changes the fingerprint.
  fake->pictures[5](cv::Rect(700, 300, 9, 14)).setTo(cv::Scalar(30, 30, 30, 255));
  auto third = mirror->frame_jpeg(1400, 72, first.hash);
  EXPECT_TRUE(third.changed);
  EXPECT_NE(third.hash, first.hash);
}

TEST_F(MirrorFixture, WideWindowIsDeliveredAtTheMaximumWidth) {
  fake->windows = {window(5, "a.docx - WPS 文字", 2560, 1440)};
  fake->pictures[5] = page(2560, 1440);
  auto frame = mirror->frame_jpeg(1400);
  ASSERT_TRUE(frame.ok);
  EXPECT_EQ(frame.shot_width, 1400);
  EXPECT_EQ(frame.shot_height, 788);  // 1440 * 1400 / 2560 = 787.5
  EXPECT_EQ(jpeg_size(frame.data), (std::pair{1400, 788}));
  EXPECT_EQ(frame.state->width, 2560);
}

TEST_F(MirrorFixture, BlackCaptureFallsBackToTheScreen) {
  fake->windows = {window(5, "a.docx - WPS 文字", 400, 300)};
  // A picture of all 5s counts as black, so grab captures the screen rectangle instead; pixel (5,
  // 5) then reads 250 from the page, not 5.
  fake->pictures[5] = cv::Mat(300, 400, CV_8UC4, cv::Scalar(5, 5, 5, 255));
  fake->screen = page(400, 300);
  auto shot = mirror->grab();
  ASSERT_FALSE(shot.image.empty());
  EXPECT_EQ(fake->screen_captures, 1);
  EXPECT_EQ(shot.image.at<cv::Vec4b>(5, 5)[0], 250);

  auto probe = mirror->probe();
  EXPECT_EQ(probe["ok"], true);
  EXPECT_EQ(probe["supported"], true);
  EXPECT_EQ(probe["hwnd"], 5);
  // A successful probe reports an empty reason and the captured window's state.
  EXPECT_EQ(probe["reason"], "");
  EXPECT_EQ(probe["state"]["width"], 400);
}

TEST(FrameImage, BlackTestAndWidthFit) {
  EXPECT_TRUE(looks_black(cv::Mat(64, 64, CV_8UC4, cv::Scalar(11, 11, 11, 255))));
  cv::Mat dot(64, 64, CV_8UC4, cv::Scalar(0, 0, 0, 255));
  dot(cv::Rect(0, 0, 8, 8)).setTo(cv::Scalar(255, 255, 255, 255));
  EXPECT_FALSE(looks_black(dot));
  // fit_width keeps a 3000 x 1 picture at one row and never enlarges an 800-wide picture to 1400.
  EXPECT_EQ(fit_width(page(3000, 1), 1400).rows, 1);
  EXPECT_EQ(fit_width(page(800, 600), 1400).cols, 800);
}

}  // namespace
}  // namespace mwk::mirror
