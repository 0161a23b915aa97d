#include "service/mirror_routes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/errors.h"
#include "service/lifecycle.h"
#include "tests/support/temp_dir.h"

namespace mwk::service {
namespace {

using json = nlohmann::json;

TEST(MirrorParameters, WidthClampedAndTitleEncoded) {
  const std::pair<const char*, int> widths[] = {{"1000", 1000}, {"5000", 2000}, {"100", 600}, {"-3", 600},
                                                {"", 1400},     {"abc", 1400},  {"900px", 1400}};
  for (const auto& [text, expected] : widths) EXPECT_EQ(frame_width_parameter(text), expected) << text;
  EXPECT_EQ(percent_encode("期中 练习_v2.docx - WPS/~"), "%E6%9C%9F%E4%B8%AD%20%E7%BB%83%E4%B9%A0_v2.docx%20-%20WPS/~");
}

TEST(MirrorParameters, WarningOnlyWhenTheBindingEditsAnotherWindow) {
  EXPECT_EQ(mirror_warning({{"ok", true}, {"window_hwnd_match", true}}), "");
  EXPECT_EQ(mirror_warning({{"ok", false}, {"window_hwnd_match", false}}), "");
  EXPECT_EQ(mirror_warning({{"ok", true}, {"window_hwnd_match", false}, {"mirrored_title", "a.docx - WPS 文字"},
                            {"editing_title", "b.docx"}}),
            "注意：平板上显示的是「a.docx - WPS 文字」，但公式会插进「b.docx」。请关掉多余的 WPS 窗口，只留要写公式的那一个。");
}

struct MirrorRoutesFixture : ::testing::Test {
  testing::TempDir dir;
  Config config{dir / "config.json", [](const std::string&) -> std::optional<std::string> { return std::nullopt; }};
  std::atomic<int> port{0};
  Guard guard{config, [this] { return port.load(); }};
  MirrorOperations ops;
  std::unique_ptr<HttpService> http;

  int asked_width = 0;
  std::string asked_since;
  MirrorFrame next;

  void SetUp() override {
    next.ok = true;
    next.changed = true;
    next.hash = "0123456789abcdef0123456789abcdef";
    next.title = "期中练习.docx - WPS 文字";
    next.jpeg = std::string("\xff\xd8\xff\xe0 jpeg bytes \xff\xd9", 16);
    ops.frame = [this](int width, const std::string& since) {
      asked_width = width;
      asked_since = since;
      MirrorFrame frame = next;
      if (!since.empty() && since == frame.hash) {
        frame.changed = false;
        frame.jpeg.clear();
      }
      return frame;
    };
    ops.capture_probe = [] { return json{{"ok", true}, {"hwnd", 7}, {"grab_ms", 4.2}, {"reason", ""}}; };
    http = std::make_unique<HttpService>(guard, dir / "static");
    register_mirror_routes(*http, ops);
    int chosen = system_chosen_port();
    ASSERT_FALSE(http->bind(chosen));
    port = chosen;
    http->start();
  }
  void TearDown() override { http->stop(); }

  // The reply head as sent (the HTTP client decodes percent-encoded header values).
  std::string raw_head(const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port.load()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return "";
    }
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), 0);
    std::string reply;
    char buffer[4096];
    while (ssize_t n = recv(fd, buffer, sizeof buffer, 0)) {
      if (n < 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return reply.substr(0, reply.find("\r\n\r\n"));
  }

  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    return client.Get(path);
  }
};

TEST_F(MirrorRoutesFixture, FrameThenUnchanged) {
  auto frame = get("/api/mirror/frame");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->status, 200);
  EXPECT_EQ(frame->body, next.jpeg);
  EXPECT_EQ(frame->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(frame->get_header_value("X-Frame-Hash"), next.hash);
  EXPECT_EQ(frame->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(raw_head("/api/mirror/frame").find("\r\nX-Doc-Title: " + percent_encode(next.title) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(asked_width, 1400);
  EXPECT_EQ(asked_since, "");

  auto same = get("/api/mirror/frame?since=" + next.hash + "&w=5000");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  EXPECT_TRUE(same->body.empty());
  EXPECT_EQ(same->get_header_value("X-Frame-Hash"), next.hash);
  EXPECT_EQ(asked_width, 2000);
  EXPECT_EQ(asked_since, next.hash);

  get("/api/mirror/frame?w=100");
  EXPECT_EQ(asked_width, 600);
}

TEST_F(MirrorRoutesFixture, NoFrameIsBusyWithTheCapturesReason) {
  next = MirrorFrame{};
  next.error = "没有找到 WPS 文字窗口。请先打开 WPS 文字并打开一个文档。";
  auto reply = get("/api/mirror/frame");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  auto body = json::parse(reply->body);
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["code"], "no_frame");
  EXPECT_EQ(body["error"], next.error);
  EXPECT_EQ(body["hint"], "确认 WPS 文字打开着文档，窗口没有最小化");

  next.error.clear();
  EXPECT_EQ(json::parse(get("/api/mirror/frame")->body)["error"], "抓不到 WPS 文字的画面");
}

TEST_F(MirrorRoutesFixture, MetaNeverFails) {
  ops.locator_probe = []() -> json { throw NotReady("没有找到 WPS 文字窗口", "先打开 WPS 文字并打开一个文档", "no_writer"); };
  auto reply = get("/api/mirror/meta");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  auto body = json::parse(reply->body);
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["capture"]["ok"], true);
  EXPECT_EQ(body["capabilities"], (json{{"ok", false}, {"reason", "没有找到 WPS 文字窗口"}}));
  EXPECT_EQ(body["warning"], "");

  ops.locator_probe = [] {
    return json{{"ok", true}, {"window_hwnd_match", false}, {"mirrored_title", "a.docx"}, {"editing_title", "b.docx"}};
  };
  body = json::parse(get("/api/mirror/meta")->body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_NE(body["warning"].get<std::string>().find("「b.docx」"), std::string::npos);
}

}  // namespace
}  // namespace mwk::service
