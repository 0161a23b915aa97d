// The program with a display: the window opens on the service's page, copies go to the desktop
// clipboard (through the window, or through xclip when headless), and text recognised elsewhere
// is pushed into the page.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace mwk {
namespace {

using json = nlohmann::json;

int port_of(const std::string& ready_line) { return std::stoi(ready_line.substr(ready_line.rfind(':') + 1)); }

std::string clipboard_of(const testing::Xvfb& x) {
  return testing::command_output("DISPLAY=" + x.display() + " timeout 5 xclip -o -selection clipboard");
}

std::string window_list(const testing::Xvfb& x) {
  return testing::command_output("DISPLAY=" + x.display() + " xwininfo -root -tree 2>/dev/null");
}

void copy_and_compare(int port, const testing::Xvfb& x) {
  httplib::Client client("127.0.0.1", port);
  const std::string latex = "速度 v=\\frac{\\Delta s}{\\Delta t}\\quad \\text{米/秒}";
  auto latex_reply = client.Post("/copy_latex", json{{"latex", latex}}.dump(), "application/json");
  ASSERT_EQ(latex_reply->status, 200) << latex_reply->body;
  EXPECT_EQ(clipboard_of(x), latex);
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
  EXPECT_EQ(service.stop_with(SIGTERM, std::chrono::seconds(15)), 0);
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
  EXPECT_EQ(clipboard_of(x), "$$\nx^2\n$$");
  EXPECT_EQ(json::parse(markdown->body)["target"]["detail"], "Markdown");

  const std::string latex = "面积 S=\\pi r^{2}\\quad \\text{（单位：平方米）}";
  auto inline_markdown =
      client.Post("/copy_markdown", json{{"latex", latex}, {"mode", "inline"}}.dump(), "application/json");
  ASSERT_EQ(inline_markdown->status, 200) << inline_markdown->body;
  auto copied = json::parse(inline_markdown->body)["markdown"].get<std::string>();
  EXPECT_NE(copied.find(latex), std::string::npos) << copied;
  EXPECT_EQ(clipboard_of(x), copied);

  EXPECT_EQ(service.stop_with(SIGTERM, std::chrono::seconds(15)), 0);
}

}  // namespace
}  // namespace mwk
