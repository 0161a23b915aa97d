/*
 * Tests OfficialClient against a local HTTP server (OfficialStandIn) whose status, body, content
 * type and delay each test sets, and which records the last request's path, headers and uploaded
 * "image" part. The fixture points a client at that server through MWK_OFFICIAL_BASE with short
 * time-outs, so a test can check both what was sent and how each reply turns into an
 * OfficialError. The PacingQueue tests use FakeTime, whose sleep callback advances the clock by
 * the requested amount, so the sending limits are checked without real waiting.
 */
#include "recognize/official_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "foundation/version.h"
#include "recognize/tests/env_map.h"
#include "recognize/tests/stand_in.h"
#include "tests/support/temp_dir.h"

namespace mwk::recognize {
namespace {

using nlohmann::json;

struct OfficialStandIn {
  testing::StandIn http;
  // The handler takes this lock for every field it reads or writes, because it runs on the
  // server's thread rather than the test's.
  std::mutex mutex;
  int status = 200;
  std::string reply = R"({"ok":true,"text":"$$x$$","model":"m"})";
  std::string content_type = "application/json";
  int delay_ms = 0;
  int requests = 0;
  std::string client, accept, filename, file_type, file_content, path;

  OfficialStandIn() {
    // The handler accepts any path, so a test can check which path the client built from its base
    // address.
    http.server().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      int delay;
      {
        std::lock_guard lock(mutex);
        ++requests;
        path = req.path;
        client = req.get_header_value("X-MWK-Client");
        accept = req.get_header_value("Accept");
        if (req.has_file("image")) {
          auto f = req.get_file_value("image");
          filename = f.filename;
          file_type = f.content_type;
          file_content = f.content;
        }
        res.status = status;
        res.set_content(reply, content_type);
        // The delay is copied while the lock is held and slept after it is released, so
        // s_requests() can still read the count while a reply is held back.
        delay = delay_ms;
      }
      if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    });
    http.start();
  }
};

struct Fixture : ::testing::Test {
  mwk::testing::TempDir dir;
  mwk::testing::EnvMap env;
  // The lookup answers every name with no value, so only the saved config.json and the EnvMap
  // affect the client.
  Config config{dir / "config.json", [](const std::string&) { return std::optional<std::string>(); }};
  OfficialStandIn s;

  int s_requests() {
    std::lock_guard lock(s.mutex);
    return s.requests;
  }

  // The base is given with a trailing slash, and the path checked later is
  // "/mathwick/api/v1/recognize", so the client trims it. The 1 s read time-out lets the 2500 ms
  // delay test fail quickly.
  std::unique_ptr<OfficialClient> client_at_stand_in() {
    env.set("MWK_OFFICIAL_BASE", s.http.base() + "/mathwick/");
    auto c = std::make_unique<OfficialClient>(config, env.lookup());
    c->timeouts().connect = std::chrono::seconds(2);
    c->timeouts().read = std::chrono::seconds(1);
    return c;
  }
};

using OfficialClientTest = Fixture;

// A clock that only moves when the queue sleeps.
struct FakeTime {
  // Tests measure elapsed time from this starting value of 1000.0.
  double now = 1000.0;
  std::vector<double> sleeps;
};

// One client sees every change, so the address is resolved again on each call. A non-blank
// variable wins, trimmed of trailing slashes. A blank variable falls back to the saved
// official_base, trimmed of spaces and trailing slashes.
TEST_F(OfficialClientTest, BaseAddressComesFromVariableThenSetting) {
  OfficialClient c(config, env.lookup());
  EXPECT_EQ(c.base_url(), "");
  config.save({{"official_base", " http://set.example/mathwick// "}});
  EXPECT_EQ(c.base_url(), "http://set.example/mathwick");
  env.set("MWK_OFFICIAL_BASE", "http://env.example/x/");
  EXPECT_EQ(c.base_url(), "http://env.example/x");
  env.set("MWK_OFFICIAL_BASE", "   ");
  EXPECT_EQ(c.base_url(), "http://set.example/mathwick");
}

// The pacing window stays empty, so the missing-address check happens before a sending slot is
// taken.
TEST_F(OfficialClientTest, WithoutAnAddressNothingIsSentAndTheErrorSaysSo) {
  OfficialClient c(config, env.lookup());
  try {
    c.recognize("PNGDATA");
    FAIL() << "recognised without an address";
  } catch (const OfficialError& e) {
    EXPECT_EQ(e.code(), "official_not_configured");
    EXPECT_EQ(e.status(), 503);
  }
  EXPECT_EQ(c.pacing().in_window(), 0u);
}

// The upload name follows the image type: the default is png and gives formula.png, while
// image/jpeg gives formula.jpg.
TEST_F(OfficialClientTest, SendsOnlyTheImageWithTheClientHeader) {
  auto c = client_at_stand_in();
  auto reply = c->recognize("PNGDATA");
  EXPECT_EQ(reply["text"], "$$x$$");
  EXPECT_EQ(s.path, "/mathwick/api/v1/recognize");
  EXPECT_EQ(s.client, std::string("other/") + APP_VERSION);
  EXPECT_NE(std::string(APP_VERSION), "0.0.0");
  EXPECT_EQ(s.accept, "application/json");
  EXPECT_EQ(s.filename, "formula.png");
  EXPECT_EQ(s.file_type, "image/png");
  EXPECT_EQ(s.file_content, "PNGDATA");
  c->recognize("JPEGDATA", "image/jpeg");
  EXPECT_EQ(s.filename, "formula.jpg");
  EXPECT_EQ(s.file_type, "image/jpeg");
}

// The tag comes from the OS name and machine name. Linux maps to "other", and the header check
// above relies on platform_tag() being "other" on the machine running the tests.
TEST(OfficialClientHeader, PlatformTags) {
  EXPECT_EQ(platform_tag_for("Windows", "AMD64"), "win");
  EXPECT_EQ(platform_tag_for("Darwin", "arm64"), "mac-arm");
  EXPECT_EQ(platform_tag_for("Darwin", "x86_64"), "mac-intel");
  EXPECT_EQ(platform_tag_for("Linux", "x86_64"), "other");
  EXPECT_EQ(platform_tag(), "other");
}

// Every row of the service's failures: what the stand-in answers and the exact error.
struct ErrorRow {
  int status;
  std::string reply;
  std::string code, message, hint;
  int error_status;
  json data;
};

// For example, 503 with {"ok":false} and no code becomes official_bad_reply with status 502. A
// code of teapot is kept, and its status is 418 when the server said 418, but 502 when it said
// 200. Empty error and hint strings fall back to fixed texts. Unparsable or non-object bodies
// carry http_status in data.
TEST_F(OfficialClientTest, EveryFailureReplyBecomesItsError) {
  const ErrorRow rows[] = {
      {502, "<html>Bad Gateway</html>", "official_bad_reply", "在线识别服务器暂时出了问题", "稍后再试", 502, {{"http_status", 502}}},
      {200, "[1,2]", "official_bad_reply", "在线识别服务器暂时出了问题", "稍后再试", 502, {{"http_status", 200}}},
      {400, R"({"ok":false})", "bad_input", "在线识别收到的内容不对", "重新写一次再试", 400, json::object()},
      {503, R"({"ok":false})", "official_bad_reply", "在线识别服务器暂时出了问题", "稍后再试", 502, json::object()},
      {200, R"({"ok":false,"code":"not_configured"})", "not_configured", "在线识别服务还没准备好", "稍后再试", 503, json::object()},
      {429, R"({"ok":false,"code":"rate_limited","retry_after":30})", "rate_limited", "在线识别用得太快了", "等一分钟再试", 429, {{"retry_after", 30}}},
      {426, R"({"ok":false,"code":"client_too_old","error":"","hint":""})", "client_too_old", "电脑端版本太旧，在线识别用不了", "到官网下载新版本", 426, json::object()},
      {502, R"({"ok":false,"code":"upstream_failed","error":"模型服务忙","hint":"过会儿再试"})", "upstream_failed", "模型服务忙", "过会儿再试", 502, json::object()},
      {400, R"({"ok":false,"code":"bad_input","error":"图片是空的"})", "bad_input", "图片是空的", "重新写一次再试", 400, json::object()},
      {418, R"({"ok":false,"code":"teapot"})", "teapot", "在线识别服务出了问题", "稍后再试", 418, json::object()},
      {200, R"({"ok":false,"code":"teapot"})", "teapot", "在线识别服务出了问题", "稍后再试", 502, json::object()},
      {500, R"({"ok":true,"text":"x"})", "official_bad_reply", "在线识别服务器暂时出了问题", "稍后再试", 502, {{"text", "x"}}},
  };
  auto c = client_at_stand_in();
  // One client serves all 12 rows, which stays under the 28-send window, so pacing never sleeps
  // here.
  for (const auto& row : rows) {
    s.status = row.status;
    s.reply = row.reply;
    try {
      c->recognize("img");
      ADD_FAILURE() << row.status << " " << row.reply << " did not fail";
    } catch (const OfficialError& e) {
      EXPECT_EQ(e.code(), row.code) << row.reply;
      EXPECT_EQ(e.message(), row.message) << row.reply;
      EXPECT_EQ(e.hint(), row.hint) << row.reply;
      EXPECT_EQ(e.status(), row.error_status) << row.reply;
      EXPECT_EQ(e.data(), row.data) << row.reply;
      EXPECT_EQ(friendly(e).code, row.code);
    }
  }
}

TEST_F(OfficialClientTest, NetworkFailuresAreTheClientsOwnCodes) {
  auto c = client_at_stand_in();
  s.delay_ms = 2500;  // beyond the 1 s read time-out of this client
  try {
    c->recognize("img");
    ADD_FAILURE() << "no time-out";
  } catch (const OfficialError& e) {
    EXPECT_EQ(e.code(), "official_timeout");
    EXPECT_EQ(e.message(), "在线识别服务器太久没有回应");
    EXPECT_EQ(e.status(), 503);
  }
  // The same client now resolves a closed port, which shows the base is read per call and that a
  // refused connection becomes official_offline.
  env.set("MWK_OFFICIAL_BASE", "http://127.0.0.1:" + std::to_string(testing::closed_port()));
  try {
    c->recognize("img");
    ADD_FAILURE() << "no offline error";
  } catch (const OfficialError& e) {
    EXPECT_EQ(e.code(), "official_offline");
    EXPECT_EQ(e.message(), "连不上在线识别服务器");
    EXPECT_EQ(e.hint(), "检查网络后再试");
    EXPECT_EQ(e.status(), 503);
  }
}

// The size limit is inclusive: one byte over throws BadInput before any request, while exactly
// OFFICIAL_MAX_IMAGE_BYTES is sent.
TEST_F(OfficialClientTest, OversizedImageIsRefusedWithoutSending) {
  auto c = client_at_stand_in();
  try {
    c->recognize(std::string(OFFICIAL_MAX_IMAGE_BYTES + 1, 'x'));
    ADD_FAILURE() << "sent";
  } catch (const BadInput& e) {
    EXPECT_EQ(e.message(), "图片太大，在线识别收不了");
    EXPECT_EQ(e.hint(), "框小一点再试");
    EXPECT_EQ(e.code(), "bad_image");
  }
  EXPECT_EQ(s.requests, 0);
  c->recognize(std::string(OFFICIAL_MAX_IMAGE_BYTES, 'x'));  // exactly the limit goes
  EXPECT_EQ(s.requests, 1);
}

// 28 sends 0.5 s apart fill the window from 1000.0 to 1013.5. The 29th, at 1014.0, must wait until
// the oldest send is 60 s old, which is 1060.0, 46 s later. It sleeps in steps of at most 1 s,
// with at most 0.05 s of slack. Afterwards the oldest send has aged out and the new one is
// counted, which leaves 28.
TEST(PacingQueue, The29thWithinAMinuteWaitsForTheOldestToAge) {
  FakeTime t;
  PacingQueue q([&] { return t.now; }, [&](double s) { t.sleeps.push_back(s); t.now += s; });
  for (int i = 0; i < 28; ++i) {
    q.acquire();
    t.now += 0.5;  // 28 sends over 14 s
  }
  EXPECT_TRUE(t.sleeps.empty());
  const double called_at = t.now;  // 1014.0; the oldest send was at 1000.0
  q.acquire();
  // Sent once the oldest is 60 s old, and no later than the computed wait (plus its 0.05 s).
  EXPECT_GE(t.now - 1000.0, 60.0);
  EXPECT_LE(t.now - called_at, 46.05 + 1e-9);
  ASSERT_FALSE(t.sleeps.empty());
  for (double s : t.sleeps) EXPECT_LE(s, 1.0);
  EXPECT_EQ(q.in_window(), 28u);
}

// The same rule applies through the client. 28 recognitions run at 1000..1027, and the 29th is
// called at 1028 and sent between 1060 and 1060.05. Reading the server's count inside each sleep
// proves no request left during the wait.
TEST_F(OfficialClientTest, The29thRecognitionWithinAMinuteWaitsBeforeItIsSent) {
  auto c = client_at_stand_in();
  FakeTime t;
  std::vector<std::pair<double, int>> sleeps_with_requests;  // fake time and requests seen so far
  c->set_pacing_clock([&] { return t.now; }, [&](double s) {
    sleeps_with_requests.emplace_back(t.now, s_requests());
    t.now += s;
  });
  for (int i = 0; i < 28; ++i) {
    c->recognize("img");
    t.now += 1.0;  // 28 recognitions in 28 s
  }
  EXPECT_EQ(s.requests, 28);
  EXPECT_TRUE(sleeps_with_requests.empty());
  c->recognize("img");  // the 29th
  EXPECT_EQ(s.requests, 29);
  ASSERT_FALSE(sleeps_with_requests.empty());
  // While it waited, nothing more was sent; it went once the first send was 60 s old.
  for (const auto& [when, requests] : sleeps_with_requests) EXPECT_EQ(requests, 28) << when;
  EXPECT_GE(t.now - 1000.0, 60.0);
  EXPECT_LE(t.now - 1000.0, 60.05 + 1e-9);
}

// All 28 sends happen at 1000.0, and each sleep lets a competitor refill any freed slot, so a wait
// never ends with room. The queue must throw rate_limited (429) once the next wait would end more
// than 65 s after the call, instead of sleeping until then.
TEST(PacingQueue, RaisesAtOnceWhenTheWaitWouldPass65Seconds) {
  FakeTime t;
  PacingQueue* queue = nullptr;
  // Whenever a slot frees up while we sleep, a competitor takes it.
  PacingQueue q([&] { return t.now; }, [&](double s) {
    t.sleeps.push_back(s);
    t.now += s;
    while (queue->in_window() < 28) queue->acquire();
  });
  queue = &q;
  for (int i = 0; i < 28; ++i) q.acquire();
  try {
    q.acquire();
    ADD_FAILURE() << "never limited";
  } catch (const OfficialError& e) {
    EXPECT_EQ(e.code(), "rate_limited");
    EXPECT_EQ(e.message(), "在线识别用得太快了");
    EXPECT_EQ(e.status(), 429);
  }
  // It gave up as soon as the next wait would end past the deadline, not after sleeping it out.
  EXPECT_LE(t.now - 1000.0, 65.0);
}

}  // namespace
}  // namespace mwk::recognize
