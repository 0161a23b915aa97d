// The program with a display: the window opens on the service's page, copies go to the desktop
// clipboard (through the window, or through xclip when headless), and text recognised elsewhere
// is pushed into the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <chrono>
#include <thread>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "photo/image.h"
#include "recognize/local_server_lookup.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "tests/desktop_tray_host.h"

// What a window manager sends when the user clicks the close button (WM_DELETE_WINDOW); false
// when the display cannot be opened.
bool ask_window_to_close(const std::string& display, unsigned long window);

namespace mwk {
namespace {

using json = nlohmann::json;

int port_of(const std::string& ready_line) { return std::stoi(ready_line.substr(ready_line.rfind(':') + 1)); }

// The copy tool returns before its background process owns the clipboard; a read right after may
// still see the previous owner, so a read that meets a change in progress is retried briefly.
std::string clipboard_of(const testing::Xvfb& x, const std::string& expected = "") {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text = testing::command_output("DISPLAY=" + x.display() + " timeout 5 xclip -o -selection clipboard 2>/dev/null");
    if (expected.empty() || text == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return text;
}

std::string window_list(const testing::Xvfb& x) {
  return testing::command_output("DISPLAY=" + x.display() + " xwininfo -root -tree 2>/dev/null");
}

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string big_endian(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A small grey PNG (white with a black bar), its pixels in one stored deflate block.
std::string bar_png(std::uint32_t width = 64, std::uint32_t height = 32) {
  std::string raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';
    for (std::uint32_t x = 0; x < width; ++x) raw += (y > 12 && y < 20 && x > 8 && x < width - 8) ? '\0' : '\xff';
  }
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  std::uint16_t len = static_cast<std::uint16_t>(raw.size());
  std::string zlib = std::string("\x78\x01\x01", 3) + static_cast<char>(len & 0xFF) + static_cast<char>(len >> 8) +
                     static_cast<char>(~len & 0xFF) + static_cast<char>((~len >> 8) & 0xFF) + raw + big_endian((b << 16) | a);
  auto chunk = [](const std::string& type, const std::string& data) {
    return big_endian(static_cast<std::uint32_t>(data.size())) + type + data + big_endian(crc32(type + data));
  };
  std::string header = big_endian(width) + big_endian(height) + std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlib) + chunk("IEND", "");
}

void copy_and_compare(int port, const testing::Xvfb& x) {
  httplib::Client client("127.0.0.1", port);
  const std::string latex = "速度 v=\\frac{\\Delta s}{\\Delta t}\\quad \\text{米/秒}";
  auto latex_reply = client.Post("/copy_latex", json{{"latex", latex}}.dump(), "application/json");
  ASSERT_EQ(latex_reply->status, 200) << latex_reply->body;
  EXPECT_EQ(clipboard_of(x, latex), latex);
}

TEST(DesktopWindow, OpensOnTheServicePageAndOwnsTheClipboard) {
  testing::Xvfb x;
  testing::TempDir data;
  testing::ChildProcess service({testing::built_program().string()},
                                {{"XDG_DATA_HOME", data.path().string()}, {"DISPLAY", x.display()}});
  auto ready = service.wait_for_line("已就绪", std::chrono::seconds(20));
  ASSERT_FALSE(ready.empty());
  int port = port_of(ready);
  std::string windows;
  const std::string titled = "\"Mathwick\": (\"mathwick\" \"Mathwick\")";
  for (int i = 0; i < 100 && windows.find(titled) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    windows = window_list(x);
  }
  EXPECT_NE(windows.find(titled), std::string::npos) << windows;
  EXPECT_NE(windows.find("600x720+"), std::string::npos) << windows;
  copy_and_compare(port, x);

  // The large window mode resizes the open window (its height never below the window's minimum).
  httplib::Client client("127.0.0.1", port);
  auto mode = client.Post("/api/window/mode", R"({"mode": "large"})", "application/json");
  ASSERT_EQ(mode->status, 200) << mode->body;
  auto size = std::to_string(json::parse(mode->body)["width"].get<int>()) + "x" +
              std::to_string(std::max(json::parse(mode->body)["height"].get<int>(), 560)) + "+";
  for (int i = 0; i < 50 && windows.find(size) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    windows = window_list(x);
  }
  EXPECT_NE(windows.find(size), std::string::npos) << size << "\n" << windows;
  EXPECT_EQ(service.stop_with(SIGTERM, std::chrono::seconds(15)), 0);
}

// A picture copied by another program is read through the window and recognised by the
// configured engine (a stand-in of the cloud API here).
TEST(DesktopWindow, RecognisesTheImageOnTheClipboard) {
  httplib::Server cloud;
  cloud.Post("/chat/completions", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"choices":[{"message":{"role":"assistant","content":"E=mc^2"}}]})", "application/json");
  });
  int cloud_port = cloud.bind_to_any_port("127.0.0.1");
  std::thread cloud_thread([&cloud] { cloud.listen_after_bind(); });
  testing::Xvfb x;
  testing::TempDir data;
  testing::write_file(data / "Mathwick/config.json",
                      R"({"engine": "deepseek", "deepseek_api_key": "sk-0123456789abcdef", "online_consent": true})");
  testing::write_file(data / "formula.png", bar_png());
  testing::ChildProcess service({testing::built_program().string()},
                                {{"XDG_DATA_HOME", data.path().string()}, {"DISPLAY", x.display()},
                                 {"MWK_CLOUD_BASE", "http://127.0.0.1:" + std::to_string(cloud_port)}, {"no_proxy", "*"}});
  auto ready = service.wait_for_line("已就绪", std::chrono::seconds(20));
  ASSERT_FALSE(ready.empty());
  httplib::Client client("127.0.0.1", port_of(ready));
  client.set_read_timeout(60);
  json body;
  // The window may still be opening; until it runs the clipboard reads as empty.
  for (int i = 0; i < 50; ++i) {
    auto empty = client.Post("/recognize_clipboard", "{}", "application/json");
    body = json::parse(empty->body);
    if (body["code"] == "no_image" && window_list(x).find("600x720+") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(body["code"], "no_image");
  testing::command_output("DISPLAY=" + x.display() + " xclip -selection clipboard -t image/png -i '" +
                          (data / "formula.png").string() + "' >/dev/null 2>&1 &");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto recognised = client.Post("/recognize_clipboard", "{}", "application/json");
  ASSERT_TRUE(recognised);
  EXPECT_EQ(recognised->status, 200) << recognised->body;
  EXPECT_EQ(json::parse(recognised->body)["latex"], "E=mc^2");
  EXPECT_EQ(json::parse(recognised->body)["image"].get<std::string>().rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
  EXPECT_EQ(service.stop_with(SIGTERM, std::chrono::seconds(15)), 0);
  cloud.stop();
  cloud_thread.join();
}

TEST(DesktopWindow, HeadlessCopiesThroughTheDesktopTool) {
  testing::Xvfb x;
  testing::TempDir data;
  testing::ChildProcess service({testing::built_program().string(), "--headless"},
                                {{"XDG_DATA_HOME", data.path().string()}, {"DISPLAY", x.display()}});
  auto ready = service.wait_for_line("已就绪", std::chrono::seconds(20));
  ASSERT_FALSE(ready.empty());
  copy_and_compare(port_of(ready), x);

  httplib::Client client("127.0.0.1", port_of(ready));
  auto markdown = client.Post("/api/text_action", json{{"latex", "x^2"}, {"action", " Markdown "}}.dump(),
                              "application/json");
  ASSERT_EQ(markdown->status, 200) << markdown->body;
  EXPECT_EQ(clipboard_of(x, "$$\nx^2\n$$"), "$$\nx^2\n$$");
  EXPECT_EQ(json::parse(markdown->body)["target"]["detail"], "Markdown");

  const std::string latex = "面积 S=\\pi r^{2}\\quad \\text{（单位：平方米）}";
  auto inline_markdown =
      client.Post("/copy_markdown", json{{"latex", latex}, {"mode", "inline"}}.dump(), "application/json");
  ASSERT_EQ(inline_markdown->status, 200) << inline_markdown->body;
  auto copied = json::parse(inline_markdown->body)["markdown"].get<std::string>();
  EXPECT_NE(copied.find(latex), std::string::npos) << copied;
  EXPECT_EQ(clipboard_of(x, copied), copied);

  EXPECT_EQ(service.stop_with(SIGTERM, std::chrono::seconds(15)), 0);
}

// A formula picture on the clipboard, put there by another program, is recognised with a
// thumbnail: through the window's toolkit when the window runs, through xclip when headless.
TEST(DesktopWindow, ClipboardImageIsRecognisedWithItsThumbnail) {
  for (bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "window");
    testing::Xvfb x;
    testing::TempDir data;
    auto models = data / "Mathwick/models/glm-ocr";
    std::filesystem::create_directories(models);
    testing::write_file(models / recognize::GLM_MODEL_FILE, "gguf");
    testing::write_file(models / recognize::GLM_PROJECTOR_FILE, "gguf");
    testing::write_file(data / "Mathwick/config.json", R"({"engine": "local"})");
    cv::Mat formula(200, 800, CV_8UC3, cv::Scalar::all(255));
    formula(cv::Rect(100, 90, 600, 20)) = cv::Scalar::all(0);
    testing::write_file(data / "formula.png", photo::encode_png(formula));

    std::vector<std::string> argv = {testing::built_program().string()};
    if (headless) argv.push_back("--headless");
    auto fake_server = testing::built_program().parent_path() / "tests/fake_llama_server";
    testing::ChildProcess service(argv, {{"XDG_DATA_HOME", data.path().string()},
                                         {"DISPLAY", x.display()},
                                         {"MWK_LLAMA_SERVER", fake_server.string()},
                                         {"FAKE_LLAMA_REPLY", "E=mc^2"}});
    auto ready = service.wait_for_line("已就绪", std::chrono::seconds(20));
    ASSERT_FALSE(ready.empty());
    httplib::Client client("127.0.0.1", port_of(ready));
    client.set_read_timeout(30);

    auto empty = client.Post("/recognize_clipboard", "{}", "application/json");
    ASSERT_TRUE(empty);
    EXPECT_EQ(json::parse(empty->body)["code"], "no_image") << empty->body;

    testing::command_output("DISPLAY=" + x.display() + " xclip -selection clipboard -t image/png -i " +
                            (data / "formula.png").string() + " >/dev/null 2>&1");
    // xclip serves the selection from a child it forks: wait until it holds it.
    for (int i = 0; i < 50; ++i) {
      auto targets = testing::command_output("DISPLAY=" + x.display() +
                                             " timeout 5 xclip -o -selection clipboard -t TARGETS 2>/dev/null");
      if (targets.find("image/png") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto reply = client.Post("/recognize_clipboard", "{}", "application/json");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    auto body = json::parse(reply->body);
    EXPECT_EQ(body["latex"], "E=mc^2");
    auto thumbnail = body["image"].get<std::string>();
    ASSERT_EQ(thumbnail.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u) << thumbnail.substr(0, 60);
    // 380 pixels wide: bytes 15-20 of the PNG (the end of "IHDR", the width) are base64
    // characters 20-27.
    EXPECT_EQ(thumbnail.substr(std::string("data:image/png;base64,").size() + 20, 8), "UgAAAXwA") << thumbnail.substr(0, 60);
    EXPECT_EQ(service.stop_with(SIGTERM, std::chrono::seconds(15)), 0);
  }
}

// The window that is on screen now (its X id), or "" when it is hidden.
std::string visible_window(const testing::Xvfb& x) {
  auto ids = testing::command_output("DISPLAY=" + x.display() + " xdotool search --onlyvisible --name '^Mathwick$' 2>/dev/null");
  return ids.substr(0, ids.find('\n'));
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

std::string last_log_line(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Closing hides the window while the service keeps answering; a second start shows it again and
// ends without a second service; `mathwick --quit` ends the first through the normal shutdown.
// Both ways to reach the running program: the session bus, and the loopback route without one.
TEST(DesktopWindow, ClosingHidesAndOneInstanceServesTheDesktop) {
  for (bool with_bus : {true, false}) {
    SCOPED_TRACE(with_bus ? "session bus" : "no session bus");
    testing::Xvfb x;
    testing::TempDir data;
    std::optional<testing::ChildProcess> bus;
    std::string bus_address = "unix:path=" + (data / "no-bus").string();
    if (with_bus) {
      bus.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                  std::map<std::string, std::string>{});
      bus_address = bus->wait_for_line("unix:", std::chrono::seconds(10));
      ASSERT_FALSE(bus_address.empty());
    }
    std::map<std::string, std::string> env = {{"XDG_DATA_HOME", data.path().string()},
                                              {"DISPLAY", x.display()},
                                              {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                                              {"NO_AT_BRIDGE", "1"}};
    testing::ChildProcess first({testing::built_program().string()}, env);
    auto ready = first.wait_for_line("已就绪", std::chrono::seconds(20));
    ASSERT_FALSE(ready.empty());
    int port = port_of(ready);
    // The id as first seen: the window may be mapped again while its page loads.
    std::string window;
    ASSERT_TRUE(wait_until([&] { return !(window = visible_window(x)).empty(); }));

    ASSERT_TRUE(ask_window_to_close(x.display(), std::stoul(window)));
    EXPECT_TRUE(wait_until([&] { return visible_window(x).empty(); })) << "the window is still on screen";
    httplib::Client client("127.0.0.1", port);
    auto info = client.Get("/api/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);

    testing::ChildProcess second({testing::built_program().string()}, env);
    EXPECT_FALSE(second.wait_for_line("已把它的窗口置前", std::chrono::seconds(20)).empty());
    EXPECT_EQ(second.stop_with(0, std::chrono::seconds(10)), 0);
    EXPECT_TRUE(wait_until([&] { return !visible_window(x).empty(); })) << "the first window did not come back";
    auto log = data / "Mathwick/logs/mathwick.log";
    auto logged = read_text(log);
    EXPECT_NE(logged.find(with_bus ? "收到再次启动的请求（会话总线）" : "收到再次启动的请求（本机回环）"), std::string::npos)
        << logged;
    // One service: the second start never bound a port of its own.
    EXPECT_EQ(logged.find("（Linux）已就绪"), logged.rfind("（Linux）已就绪")) << logged;

    if (with_bus) {
      // Another data folder is another Mathwick, even on the same desktop.
      testing::TempDir other_data;
      auto other_env = env;
      other_env["XDG_DATA_HOME"] = other_data.path().string();
      testing::ChildProcess other({testing::built_program().string(), "--headless"}, other_env);
      EXPECT_FALSE(other.wait_for_line("已就绪", std::chrono::seconds(20)).empty());
      testing::ChildProcess other_window({testing::built_program().string()}, other_env);
      EXPECT_EQ(other_window.stop_with(0, std::chrono::seconds(20)), 1) << "it should meet the headless one, not ours";
      testing::ChildProcess quit_other({testing::built_program().string(), "--quit"}, other_env);
      EXPECT_EQ(quit_other.stop_with(0, std::chrono::seconds(30)), 0);
      EXPECT_EQ(other.stop_with(0, std::chrono::seconds(20)), 0);
      ASSERT_TRUE(client.Get("/api/info")) << "quitting the other one ended ours";
    }

    testing::ChildProcess quit({testing::built_program().string(), "--quit"}, env);
    EXPECT_EQ(quit.stop_with(0, std::chrono::seconds(30)), 0);
    // `--quit` returns once the service is gone.
    EXPECT_FALSE(client.Get("/api/info"));
    EXPECT_EQ(first.stop_with(0, std::chrono::seconds(20)), 0);
    logged = read_text(log);
    EXPECT_NE(logged.find(with_bus ? "收到退出请求（会话总线）" : "收到本机回环的退出请求"), std::string::npos) << logged;
    EXPECT_NE(last_log_line(log).find("已退出"), std::string::npos) << logged;

    // Nothing left to quit: said so, with a failure status.
    testing::ChildProcess again({testing::built_program().string(), "--quit"}, env);
    EXPECT_EQ(again.stop_with(0, std::chrono::seconds(10)), 1);
    if (bus) bus->stop_with(SIGTERM, std::chrono::seconds(5));
  }
}

// The tray icon, as a desktop panel sees it over the session bus: its menu shows the hidden
// window again, and 退出 ends the program through the normal shutdown.
TEST(DesktopWindow, TrayMenuShowsTheWindowAndQuits) {
  testing::Xvfb x;
  testing::TempDir data;
  testing::ChildProcess bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {});
  auto bus_address = bus.wait_for_line("unix:", std::chrono::seconds(10));
  ASSERT_FALSE(bus_address.empty());
  testing::FakeTrayHost tray(bus_address);
  testing::ChildProcess service({testing::built_program().string()}, {{"XDG_DATA_HOME", data.path().string()},
                                                                      {"DISPLAY", x.display()},
                                                                      {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                                                                      {"NO_AT_BRIDGE", "1"}});
  ASSERT_FALSE(service.wait_for_line("已就绪", std::chrono::seconds(20)).empty());
  std::string window;
  ASSERT_TRUE(wait_until([&] { return !(window = visible_window(x)).empty(); }));
  ASSERT_TRUE(tray.wait_for_item(std::chrono::seconds(10)));
  EXPECT_EQ(tray.menu_labels(), "显示 Mathwick|退出");

  ASSERT_TRUE(ask_window_to_close(x.display(), std::stoul(window)));
  ASSERT_TRUE(wait_until([&] { return visible_window(x).empty(); }));
  EXPECT_EQ(tray.click("显示 Mathwick"), "");
  EXPECT_TRUE(wait_until([&] { return !visible_window(x).empty(); })) << "显示 did not bring the window back";

  // The program may end before it answers the click.
  tray.click("退出");
  EXPECT_EQ(service.stop_with(0, std::chrono::seconds(20)), 0);
  auto log = data / "Mathwick/logs/mathwick.log";
  auto logged = read_text(log);
  EXPECT_NE(logged.find("托盘就绪（libayatana-appindicator3）"), std::string::npos) << logged;
  EXPECT_NE(logged.find("收到退出请求（托盘菜单）"), std::string::npos) << logged;
  EXPECT_NE(last_log_line(log).find("已退出"), std::string::npos) << logged;
  bus.stop_with(SIGTERM, std::chrono::seconds(5));
}

// A program started without a window holds the port: a windowed start says so and ends instead
// of starting a second service beside it; the headless one quits on request.
TEST(DesktopWindow, WindowedStartBesideAHeadlessOneRefusesToStartASecondService) {
  testing::Xvfb x;
  testing::TempDir data;
  std::map<std::string, std::string> env = {{"XDG_DATA_HOME", data.path().string()},
                                            {"DISPLAY", x.display()},
                                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (data / "no-bus").string()}};
  testing::ChildProcess headless({testing::built_program().string(), "--headless"}, env);
  ASSERT_FALSE(headless.wait_for_line("已就绪", std::chrono::seconds(20)).empty());
  testing::ChildProcess windowed({testing::built_program().string()}, env);
  EXPECT_EQ(windowed.stop_with(0, std::chrono::seconds(20)), 1);
  EXPECT_NE(read_text(data / "Mathwick/logs/mathwick.log").find("已经有一个无窗口的 Mathwick 在运行"), std::string::npos);
  testing::ChildProcess quit({testing::built_program().string(), "--quit"}, env);
  EXPECT_EQ(quit.stop_with(0, std::chrono::seconds(10)), 0);
  EXPECT_EQ(headless.stop_with(0, std::chrono::seconds(20)), 0);
  EXPECT_NE(last_log_line(data / "Mathwick/logs/mathwick.log").find("已退出"), std::string::npos);
}

// The applications-menu entry and icon go into the user's folders; the entry passes the
// freedesktop validator and, launched as a menu does, starts exactly the program it was given,
// even from a folder whose name needs quoting.
TEST(DesktopEntry, InstallScriptPutsMathwickIntoTheApplicationsMenu) {
  testing::TempDir home;
  auto odd_folder = home / "My $Apps `x`";
  std::filesystem::create_directories(odd_folder);
  auto program = odd_folder / "mathwick";
  testing::write_file(program, "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$*\" > \"$HOME/launched\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto source = std::filesystem::path(std::getenv("MWK_SOURCE_DIR"));
  auto quoted = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
  auto env = "env -u XDG_DATA_HOME HOME=" + quoted(home.path()) + " ";
  auto installed = testing::command_output(env + quoted(source / "scripts/install-desktop.sh") + " --program " +
                                           quoted(program) + " 2>&1; echo \"rc=$?\"");
  ASSERT_NE(installed.find("rc=0"), std::string::npos) << installed;

  auto entry = home / ".local/share/applications/mathwick.desktop";
  auto icon = home / ".local/share/icons/hicolor/scalable/apps/mathwick.svg";
  ASSERT_TRUE(std::filesystem::exists(entry));
  EXPECT_EQ(read_text(icon), read_text(source / "resources/mathwick.svg"));
  auto validated = testing::command_output("desktop-file-validate " + quoted(entry) + " 2>&1; echo \"rc=$?\"");
  EXPECT_NE(validated.find("rc=0"), std::string::npos) << validated;
  auto text = read_text(entry);
  EXPECT_NE(text.find("Icon=mathwick\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name[zh_CN]=退出 Mathwick"), std::string::npos) << text;

  auto launched = testing::command_output(env + "gio launch " + quoted(entry) + " 2>&1; for i in $(seq 100); do [ -s " +
                                          quoted(home / "launched") + " ] && break; sleep 0.1; done; cat " +
                                          quoted(home / "launched"));
  EXPECT_EQ(launched, program.string() + "|") << text;

  // No program to point at: a clear refusal, nothing half-written.
  testing::TempDir empty_home;
  auto refused = testing::command_output("env -u XDG_DATA_HOME HOME=" + quoted(empty_home.path()) + " " +
                                         quoted(source / "scripts/install-desktop.sh") + " --program " +
                                         quoted(empty_home / "missing") + " 2>&1; echo \"rc=$?\"");
  EXPECT_NE(refused.find("找不到可运行的 mathwick"), std::string::npos) << refused;
  EXPECT_NE(refused.find("rc=1"), std::string::npos) << refused;
  EXPECT_FALSE(std::filesystem::exists(empty_home / ".local/share/applications/mathwick.desktop"));
}

}  // namespace
}  // namespace mwk
