/*
 * Runs the mirror against a real X server. CompositeXvfb provides a virtual display, and
 * StandInWindow opens windows painted with pattern_rgb, so a capture can be checked pixel by pixel
 * even where other windows cover it. The fixture builds the mirror on that display, and `cover`
 * makes flat terminal-like windows to lay over the writer. Tests cover capture under covering
 * windows, titles that are not UTF-8, missing and minimized windows, stacking order,
 * window-manager frames, a missing display, and the server ending while the mirror still lives.
 */
#include "mirror/linux/x11_window_system.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "mirror/tests/composite_xvfb.h"
#include "mirror/word_mirror.h"

namespace mwk::mirror {
namespace {

using testing::CompositeXvfb;
using testing::pattern_rgb;
using testing::StandInWindow;

struct X11Mirror : ::testing::Test {
  CompositeXvfb xvfb;
  // Declared after `xvfb`, so the display exists when the window system opens it and is torn down
  // only after the mirror.
  WordMirror mirror{std::make_unique<X11WindowSystem>(xvfb.display(), false)};

  StandInWindow::Options options() {
    StandInWindow::Options o;
    o.display = xvfb.display();
    return o;
  }
  StandInWindow::Options cover(int x, int y, int width, int height) {
    auto o = options();
    // These class names are not the writer's, so covering windows never become candidates.
    o.res_name = o.res_class = "xterm";
    o.title = "终端";
    o.x = x;
    o.y = y;
    o.width = width;
    o.height = height;
    o.paint = StandInWindow::Options::Paint::flat;
    return o;
  }
};

// Pixels of the picture that differ from the stand-in's pattern, at a grid of probes.
int pattern_mismatches(const cv::Mat& image, int width, int height) {
  // Returns -1 for a wrong size, so a missing or mis-sized picture never counts as a match.
  if (image.cols != width || image.rows != height) return -1;
  int wrong = 0;
  // Probes every 37th row and every 29th column starting at 10; an 800 x 600 picture gives 16 rows
  // by 28 columns, 448 probes.
  for (int y = 10; y < height; y += 37) {
    for (int x = 10; x < width; x += 29) {
      auto px = image.at<cv::Vec4b>(y, x);
      // Packs the BGRX bytes as 0xRRGGBB for comparison with pattern_rgb.
      unsigned long rgb = (static_cast<unsigned long>(px[2]) << 16) | (px[1] << 8) | px[0];
      if (rgb != pattern_rgb(x, y)) ++wrong;
    }
  }
  return wrong;
}

// The first picture after the window was redirected may still miss what was covered until the
// window has repainted the exposed part; the tablet's next poll gets it.
cv::Mat settled_capture(WordMirror& mirror, int width, int height) {
  cv::Mat image;
  // Makes at most 100 tries 20 ms apart, about two seconds. The last picture is returned even if
  // it never matched, so the caller's check reports the mismatch count.
  for (int i = 0; i < 100; ++i) {
    image = mirror.grab().image;
    if (pattern_mismatches(image, width, height) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return image;
}

// Reads the JPEG header's width and height, or {-1, -1} when it cannot be parsed.
std::pair<int, int> jpeg_size(const std::string& data) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(data.data()), data.size(), &w, &h, &sub, &space);
  tjDestroy(tj);
  return rc == 0 ? std::pair{w, h} : std::pair{-1, -1};
}

TEST_F(X11Mirror, HalfCoveredWindowIsCapturedWithItsPatternIntact) {
  StandInWindow writer(options());                 // 800 x 600 at (100, 100)
  StandInWindow terminal(cover(500, 50, 700, 800));  // covers the writer's right half
  EXPECT_EQ(mirror.probe()["ok"], true);
  EXPECT_EQ(pattern_mismatches(settled_capture(mirror, 800, 600), 800, 600), 0);

  auto frame = mirror.frame_jpeg(1400, 72);
  ASSERT_TRUE(frame.ok) << frame.error;
  EXPECT_TRUE(frame.changed);
  EXPECT_EQ(jpeg_size(frame.data), (std::pair{800, 600}));
  EXPECT_EQ(frame.state->title, "期中练习.docx - WPS 文字");
  EXPECT_EQ(frame.state->left, 100);
  EXPECT_EQ(frame.state->width, 800);

  // Handing back the previous hash must skip encoding while the covered window is unchanged.
  auto again = mirror.frame_jpeg(1400, 72, frame.hash);
  EXPECT_TRUE(again.ok);
  EXPECT_FALSE(again.changed);
  EXPECT_TRUE(again.data.empty());
}

TEST_F(X11Mirror, TitleThatIsNotUtf8StillMakesAState) {
  StandInWindow writer(options());
  writer.set_title(std::string("a\xff\xfe.docx - WPS"));
  auto state = mirror.window_state(writer.id());
  ASSERT_TRUE(state);
  // Each invalid byte becomes the replacement character U+FFFD (EF BF BD), so the state can still
  // be dumped as JSON.
  EXPECT_EQ(state->title, "a\xEF\xBF\xBD\xEF\xBF\xBD.docx - WPS");
  EXPECT_NO_THROW(state->to_json().dump());
}

TEST_F(X11Mirror, WithoutAWriterWindowTheFrameSaysSo) {
  StandInWindow terminal(cover(0, 0, 900, 700));
  auto frame = mirror.frame_jpeg();
  EXPECT_FALSE(frame.ok);
  EXPECT_EQ(frame.error, NO_WINDOW_TEXT);
  EXPECT_EQ(mirror.probe()["reason"], "未找到 WPS 文字窗口");
}

TEST_F(X11Mirror, MinimizedWindowGivesTheMinimizedMessage) {
  StandInWindow writer(options());
  writer.set_hidden(true);
  auto frame = mirror.frame_jpeg();
  EXPECT_FALSE(frame.ok);
  EXPECT_EQ(frame.error, MINIMIZED_TEXT);
  ASSERT_TRUE(frame.state);
  EXPECT_TRUE(frame.state->minimized);
  writer.set_hidden(false);
  // Showing the window again makes the next frame succeed.
  EXPECT_TRUE(mirror.frame_jpeg().ok);
}

TEST_F(X11Mirror, FrontMostDocumentFollowsTheStackingOrder) {
  auto first = options();
  first.title = "第一课.docx - WPS 文字";
  StandInWindow one(first);
  auto second = options();
  second.title = "第二课.docx - WPS 文字";
  second.x = 300;
  StandInWindow two(second);
  auto start_page = options();
  start_page.title = "WPS Office";
  start_page.x = 0;
  start_page.y = 0;
  start_page.width = 1900;
  start_page.height = 1150;
  StandInWindow home(start_page);  // in front and largest, but shows no document
  // The start page is front-most and largest but has no document in its title, so it ranks after
  // both documents, which keep their stacking order with `two` ahead of `one`.
  EXPECT_EQ(mirror.list_writer_windows(), (std::vector<WindowId>{two.id(), one.id(), home.id()}));
  one.raise();
  EXPECT_EQ(mirror.find_writer_window(), one.id());
  // After raising `one` it leads, yet the preference for `two` still holds because `two` remains a
  // candidate.
  EXPECT_EQ(mirror.find_writer_window(two.id()), two.id());
}

TEST_F(X11Mirror, ReparentedWindowIsCapturedWithoutTheManagersFrame) {
  auto framed = options();
  framed.framed = true;
  framed.x = 200;
  framed.y = 150;
  StandInWindow writer(framed);
  StandInWindow terminal(cover(0, 0, 600, 500));
  testing::set_client_list_stacking(xvfb.display(), {writer.id(), terminal.id()});
  ASSERT_EQ(mirror.find_writer_window(), writer.id());
  auto state = mirror.window_state(writer.id());
  ASSERT_TRUE(state);
  // The state gives the client's own position rather than the frame's, and the capture has the
  // client's 800 x 600 size.
  EXPECT_EQ(state->left, 200);
  EXPECT_EQ(state->top, 150);
  EXPECT_EQ(pattern_mismatches(settled_capture(mirror, 800, 600), 800, 600), 0);
}

TEST(X11Unavailable, ExplainsAMissingDisplay) {
  // With an empty display and the second flag set, the reason must mention Wayland, and listing
  // windows gives nothing even with a null filter.
  X11WindowSystem wayland("", true);
  EXPECT_NE(wayland.unavailable_reason().find("Wayland"), std::string::npos);
  EXPECT_TRUE(wayland.top_level_windows(nullptr).empty());
  // The reason for a display that no server answers must name that display.
  X11WindowSystem unreachable(":9999", false);
  EXPECT_NE(unreachable.unavailable_reason().find(":9999"), std::string::npos);
  WordMirror mirror(std::make_unique<X11WindowSystem>("", false));
  auto frame = mirror.frame_jpeg();
  EXPECT_FALSE(frame.ok);
  // With an empty display, frame_jpeg returns the window system's reason as its error, and that
  // reason must mention DISPLAY.
  EXPECT_NE(frame.error.find("DISPLAY"), std::string::npos);
}

}  // namespace
}  // namespace mwk::mirror

namespace mwk::mirror {
namespace {

TEST(X11ServerLoss, TheProcessOutlivesTheServer) {
  auto xvfb = std::make_unique<testing::CompositeXvfb>();
  // The display name is copied before the server is reset, so the error can still be checked
  // against it afterwards.
  std::string display = xvfb->display();
  WordMirror mirror(std::make_unique<X11WindowSystem>(display, false));
  {
    StandInWindow::Options o;
    o.display = display;
    StandInWindow writer(o);
    EXPECT_TRUE(mirror.frame_jpeg().ok);
  }
  xvfb.reset();  // the X server ends (the teacher logged out)
  auto frame = mirror.frame_jpeg();
  EXPECT_FALSE(frame.ok);
  // Frames must keep failing without ending the process, and a repeated failure must still name
  // the display.
  frame = mirror.frame_jpeg();
  EXPECT_FALSE(frame.ok);
  EXPECT_NE(frame.error.find(display), std::string::npos) << frame.error;
}

}  // namespace
}  // namespace mwk::mirror
