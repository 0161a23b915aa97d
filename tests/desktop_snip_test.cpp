// The screen snipper and the hotkeys from the teacher's side, under a private X server: a
// formula drawn in a window, the hotkey pressed and a rectangle dragged with xdotool, the
// clipboard read back with xclip and compared pixel for pixel, and the recognition that follows.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "photo/image.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

// After gtest and OpenCV: Xlib's macros (None, Bool, Status) would clash with their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mwk {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

testing::Xvfb start_x() { return testing::Xvfb(71, 80); }

void require_tools() {
  for (const char* tool : {"xdotool", "xclip", "Xvfb"}) {
    ASSERT_FALSE(testing::command_output(std::string("command -v ") + tool).empty())
        << tool << " is missing: run scripts/setup.sh";
  }
}

std::string run_x(const testing::Xvfb& x, const std::string& command) {
  return testing::command_output("DISPLAY=" + x.display() + " " + command);
}

std::string clipboard_png(const testing::Xvfb& x) {
  return run_x(x, "timeout 5 xclip -o -selection clipboard -t image/png 2>/dev/null");
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

bool overlay_open(const testing::Xvfb& x) {
  return !run_x(x, "xdotool search --onlyvisible --classname '^mathwick-snip$' 2>/dev/null").empty();
}

// A full-screen picture no two places of which look alike: coloured blocks whose colour depends
// on where they are, and a formula written over them. An offset of one pixel changes the crop.
cv::Mat pattern(int width, int height) {
  cv::Mat image(height, width, CV_8UC3, cv::Scalar(250, 248, 245));
  for (int y = 0; y < height; y += 23) {
    for (int x = 0; x < width; x += 29) {
      cv::rectangle(image, cv::Rect(x + 3, y + 3, 17, 13),
                    cv::Scalar((x * 7 + y) % 256, (y * 5 + x / 3) % 256, (x + y * 3) % 256), cv::FILLED);
    }
  }
  cv::putText(image, "E = m c^2", cv::Point(40, 180), cv::FONT_HERSHEY_SIMPLEX, 2.2, cv::Scalar(10, 10, 10), 5);
  return image;
}

// Shows the picture in a window of its own at the top-left corner of the screen.
class PictureWindow {
 public:
  PictureWindow(const std::string& display, const cv::Mat& bgr) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) throw std::runtime_error("no display");
    int screen = DefaultScreen(d_);
    window_ = XCreateSimpleWindow(d_, RootWindow(d_, screen), 0, 0, bgr.cols, bgr.rows, 0, 0, 0);
    Pixmap pixmap = XCreatePixmap(d_, window_, bgr.cols, bgr.rows, DefaultDepth(d_, screen));
    auto* pixels = static_cast<char*>(std::malloc(static_cast<std::size_t>(bgr.cols) * bgr.rows * 4));
    XImage* image = XCreateImage(d_, DefaultVisual(d_, screen), DefaultDepth(d_, screen), ZPixmap, 0, pixels, bgr.cols,
                                 bgr.rows, 32, 0);
    for (int y = 0; y < bgr.rows; ++y) {
      for (int x = 0; x < bgr.cols; ++x) {
        auto p = bgr.at<cv::Vec3b>(y, x);
        XPutPixel(image, x, y, static_cast<unsigned long>(p[2]) << 16 | p[1] << 8 | p[0]);
      }
    }
    XPutImage(d_, pixmap, DefaultGC(d_, screen), image, 0, 0, 0, 0, bgr.cols, bgr.rows);
    XDestroyImage(image);
    XSetWindowBackgroundPixmap(d_, window_, pixmap);
    XFreePixmap(d_, pixmap);
    XStoreName(d_, window_, "formula picture");
    XMapWindow(d_, window_);
    XSync(d_, False);
  }
  ~PictureWindow() { XCloseDisplay(d_); }

 private:
  Display* d_;
  Window window_;
};

// Drags from one corner to the other as a hand would, in steps.
void drag(const testing::Xvfb& x, cv::Rect region) {
  run_x(x, "xdotool mousemove " + std::to_string(region.x) + " " + std::to_string(region.y) + " mousedown 1");
  for (int step = 1; step <= 4; ++step) {
    run_x(x, "xdotool mousemove " + std::to_string(region.x + region.width * step / 4) + " " +
                 std::to_string(region.y + region.height * step / 4));
  }
  run_x(x, "xdotool mouseup 1");
}

void expect_region_on_clipboard(const testing::Xvfb& x, const cv::Mat& screen, cv::Rect region) {
  auto png = clipboard_png(x);
  ASSERT_EQ(png.rfind("\x89PNG", 0), 0u) << "no PNG on the clipboard";
  cv::Mat got = photo::decode_image(png);
  ASSERT_EQ(got.cols, region.width);
  ASSERT_EQ(got.rows, region.height);
  cv::Mat want = screen(region);
  EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << "the clipboard holds another part of the screen";
}

// The program's own `--snip` mode: each way out ends with its exit code, and only a real
// selection changes the clipboard.
TEST(Snipper, ExitCodesAndTheSelectedRegionOnTheClipboard) {
  require_tools();
  auto x = start_x();
  cv::Mat screen = pattern(1280, 800);
  PictureWindow picture(x.display(), screen);
  std::map<std::string, std::string> env = {{"DISPLAY", x.display()}};
  auto snip = [&](const std::function<void()>& act) {
    testing::ChildProcess snipper({testing::built_program().string(), "--snip"}, env);
    EXPECT_TRUE(wait_until([&] { return overlay_open(x); })) << "the overlay did not open";
    act();
    return snipper.stop_with(0, 10s);
  };

  const cv::Rect region(31, 97, 347, 121);
  EXPECT_EQ(snip([&] { drag(x, region); }), 0);
  expect_region_on_clipboard(x, screen, region);
  auto kept = clipboard_png(x);
  // The background process keeps serving it after the snipper has ended.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(clipboard_png(x), kept);

  // Dragged the other way round: the same rectangle.
  EXPECT_EQ(snip([&] {
              run_x(x, "xdotool mousemove 600 500 mousedown 1 mousemove 500 450 mousemove 421 404 mouseup 1");
            }),
            0);
  expect_region_on_clipboard(x, screen, cv::Rect(421, 404, 179, 96));
  kept = clipboard_png(x);

  struct Cancel {
    const char* how;
    std::string keys;
  };
  for (const auto& cancel : std::vector<Cancel>{{"a click without dragging", "mousemove 200 200 click 1"},
                                                {"a 2-pixel selection", "mousemove 200 200 mousedown 1 mousemove 202 260 mouseup 1"},
                                                {"Esc", "mousemove 200 200 mousedown 1 mousemove 300 300 key Escape mouseup 1"},
                                                {"a right click", "mousemove 200 200 click 3"}}) {
    SCOPED_TRACE(cancel.how);
    EXPECT_EQ(snip([&] { run_x(x, "xdotool " + cancel.keys); }), 2);
    EXPECT_EQ(clipboard_png(x), kept) << "the clipboard changed";
  }
}

// The time-out ends an overlay nobody answers, as a cancel.
TEST(Snipper, NobodySelectingEndsAsACancel) {
  require_tools();
  auto x = start_x();
  testing::ChildProcess snipper({testing::built_program().string(), "--snip"},
                                {{"DISPLAY", x.display()}, {"MWK_SNIP_TIMEOUT", "1"}});
  EXPECT_TRUE(wait_until([&] { return overlay_open(x); }));
  EXPECT_EQ(snipper.stop_with(0, 10s), 2);
}

// A stand-in for the cloud recognition API: answers every picture with the same LaTeX and counts
// the pictures it was sent.
class CloudStandIn {
 public:
  CloudStandIn() {
    server_.Post("/chat/completions", [this](const httplib::Request&, httplib::Response& response) {
      ++requests_;
      response.set_content(R"({"choices":[{"message":{"role":"assistant","content":"E=mc^2"}}]})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CloudStandIn() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  std::atomic<int> requests_{0};
  int port_ = 0;
  std::thread thread_;
};

// The whole way: the running program with its window, Ctrl+Alt+Space, a dragged rectangle, and
// the page recognising what landed on the clipboard; Ctrl+Alt+L for a copied picture file.
TEST(DesktopHotkeys, SnipHotkeyPutsTheRegionOnTheClipboardAndThePageRecognisesIt) {
  require_tools();
  CloudStandIn cloud;
  auto x = start_x();
  testing::TempDir data;
  testing::write_file(data / "Mathwick/config.json",
                      R"({"engine": "deepseek", "deepseek_api_key": "sk-0123456789abcdef", "online_consent": true})");
  cv::Mat screen = pattern(1280, 800);
  PictureWindow picture(x.display(), screen);
  testing::ChildProcess service({testing::built_program().string()},
                                {{"XDG_DATA_HOME", data.path().string()},
                                 {"DISPLAY", x.display()},
                                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (data / "no-bus").string()},
                                 {"NO_AT_BRIDGE", "1"},
                                 {"MWK_CLOUD_BASE", "http://127.0.0.1:" + std::to_string(cloud.port())},
                                 {"no_proxy", "*"}});
  auto ready = service.wait_for_line("已就绪", 30s);
  ASSERT_FALSE(ready.empty());
  httplib::Client client("127.0.0.1", std::stoi(ready.substr(ready.rfind(':') + 1)));
  client.set_read_timeout(60);

  json hotkeys;
  ASSERT_TRUE(wait_until([&] {
    auto state = client.Get("/api/ui_state");
    if (!state || state->status != 200) return false;
    hotkeys = json::parse(state->body)["hotkeys"];
    return hotkeys["available"] == true;
  }, 30s)) << hotkeys.dump();
  EXPECT_EQ(hotkeys["keys"], json::parse(R"([{"name": "Ctrl+Alt+空格（截图识别）", "state": "registered"},
                                             {"name": "Ctrl+Alt+L（识别剪贴板）", "state": "registered"}])"));
  // The page is up once the window shows; give it a moment to load its script.
  ASSERT_TRUE(wait_until([&] { return !run_x(x, "xdotool search --onlyvisible --name '^Mathwick$'").empty(); }, 30s));
  std::this_thread::sleep_for(2s);

  // Left of the window, which opens in the middle of the screen.
  const cv::Rect region(24, 88, 301, 133);
  run_x(x, "xdotool key ctrl+alt+space");
  ASSERT_TRUE(wait_until([&] { return overlay_open(x); })) << "the hotkey did not open the overlay";
  drag(x, region);
  EXPECT_TRUE(wait_until([&] { return !overlay_open(x); }));
  // The page asks for the recognition of the clipboard by itself.
  EXPECT_TRUE(wait_until([&] { return cloud.requests() == 1; }, 30s)) << "the page did not recognise the snip";
  expect_region_on_clipboard(x, screen, region);
  auto recognised = client.Post("/recognize_clipboard", "{}", "application/json");
  ASSERT_TRUE(recognised);
  ASSERT_EQ(recognised->status, 200) << recognised->body;
  EXPECT_EQ(json::parse(recognised->body)["latex"], "E=mc^2");
  int seen = cloud.requests();

  // Pressed twice quickly (before the overlay takes the keyboard): one overlay.
  run_x(x, "xdotool key ctrl+alt+space key ctrl+alt+space");
  ASSERT_TRUE(wait_until([&] { return overlay_open(x); }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(run_x(x, "xdotool search --classname '^mathwick-snip$' 2>/dev/null | wc -l"), "1\n");
  // A click without dragging: cancelled, the clipboard as it was, nothing recognised.
  auto before = clipboard_png(x);
  run_x(x, "xdotool mousemove 700 600 click 1");
  EXPECT_TRUE(wait_until([&] { return !overlay_open(x); }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(clipboard_png(x), before);
  EXPECT_EQ(cloud.requests(), seen);

  // Ctrl+Alt+L with a picture file copied in a file manager (only the file list is on the clipboard).
  auto file = data / "公式 截图.png";
  testing::write_file(file, photo::encode_png(screen(cv::Rect(0, 0, 400, 240))));
  testing::write_file(data / "list", "file://" + file.string() + "\r\n");
  run_x(x, "xclip -selection clipboard -t text/uri-list -i '" + (data / "list").string() + "' >/dev/null 2>&1");
  run_x(x, "xdotool key ctrl+alt+l");
  EXPECT_TRUE(wait_until([&] { return cloud.requests() == seen + 1; }, 30s)) << "Ctrl+Alt+L recognised nothing";

  EXPECT_EQ(service.stop_with(SIGTERM, 15s), 0);
  auto log = testing::read_file(data / "Mathwick/logs/mathwick.log");
  EXPECT_NE(log.find("全局热键 Ctrl+Alt+空格（截图识别） 已注册（XGrabKey）"), std::string::npos) << log;
}

}  // namespace
}  // namespace mwk
