#include "service/http_service.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/config.h"
#include "foundation/errors.h"
#include "service/lifecycle.h"
#include "service/replies.h"
#include "service/routes.h"
#include "tests/support/temp_dir.h"

namespace mwk::service {
namespace {

struct RunningService : ::testing::Test {
  testing::TempDir dir;
  Config config{dir / "config.json", [](const std::string&) -> std::optional<std::string> { return std::nullopt; }};
  std::atomic<int> port{0};
  Guard guard{config, [this] { return port.load(); }};
  std::unique_ptr<HttpService> http;
  std::atomic<int> inserts{0};

  void SetUp() override {
    testing::write_file(dir / "static/app.css", "body{}");
    http = std::make_unique<HttpService>(guard, dir / "static");
    http->post("/insert", [this](const httplib::Request&, httplib::Response& response) {
      int n = ++inserts;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      send_json(response, ok_reply({{"n", n}, {"warning", ""}}));
    });
    http->post("/copy_latex", [](const httplib::Request& request, httplib::Response& response) {
      auto body = json_body(request);
      if (!body.contains("latex")) throw BadInput("缺少 latex");
      if (body["latex"] == "layer") throw HttpLayerError(400);
      send_json(response, ok_reply({{"echo", body["latex"]}, {"warning", "历史没存上"}}));
    });
    http->get("/api/info", [](const httplib::Request&, httplib::Response& response) {
      send_json(response, ok_reply({{"name", "Mathwick"}}));
    });
    int chosen = system_chosen_port();
    ASSERT_FALSE(http->bind(chosen));
    port = chosen;
    http->start();
  }
  void TearDown() override { http->stop(); }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10);
    return c;
  }
};

TEST_F(RunningService, RepeatedWriteRunsOnceAndIsReplayed) {
  httplib::Headers headers = {{"X-MWK-Request-Id", "req-42"}};
  auto first = std::async(std::launch::async, [&] { return client().Post("/insert", headers, "{}", "application/json"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto second = client().Post("/insert", headers, "{}", "application/json");
  auto first_reply = first.get();
  ASSERT_TRUE(first_reply && second);
  EXPECT_EQ(inserts.load(), 1);
  EXPECT_EQ(first_reply->body, second->body);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->get_header_value("X-MWK-Replayed"), "1");
  EXPECT_FALSE(first_reply->has_header("X-MWK-Replayed"));
  EXPECT_EQ(nlohmann::json::parse(second->body), (nlohmann::json{{"ok", true}, {"n", 1}}));

  // Without an id the same write runs again.
  client().Post("/insert", "{}", "application/json");
  EXPECT_EQ(inserts.load(), 2);
}

TEST_F(RunningService, FailuresAreJsonRepliesAndErrorRepliesReplayToo) {
  httplib::Headers headers = {{"X-MWK-Request-Id", "bad-1"}};
  auto reply = client().Post("/copy_latex", headers, "{}", "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  auto body = nlohmann::json::parse(reply->body);
  EXPECT_EQ(body["code"], "bad_input");
  EXPECT_EQ(body["error"], "缺少 latex");
  auto again = client().Post("/copy_latex", headers, R"({"latex": "x"})", "application/json");
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(again->get_header_value("X-MWK-Replayed"), "1");

  auto ok = client().Post("/copy_latex", R"({"latex": "x"})", "application/json");
  EXPECT_EQ(nlohmann::json::parse(ok->body)["warning"], "历史没存上");
  // A body that is not declared JSON counts as empty.
  EXPECT_EQ(client().Post("/copy_latex", R"({"latex": "x"})", "text/plain")->status, 400);
  auto layer = client().Post("/copy_latex", R"({"latex": "layer"})", "application/json");
  EXPECT_EQ(nlohmann::json::parse(layer->body)["code"], "bad_request");
}

TEST_F(RunningService, HttpLayerFailures) {
  auto missing = client().Get("/no/such/path");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing->body)["code"], "not_found");
  EXPECT_EQ(nlohmann::json::parse(missing->body)["hint"], "更新平板 App 到和电脑端匹配的版本");

  auto wrong_method = client().Delete("/api/info");
  EXPECT_EQ(wrong_method->status, 405);
  EXPECT_EQ(nlohmann::json::parse(wrong_method->body)["code"], "method_not_allowed");

  std::string huge(MAX_CONTENT_LENGTH + 1, 'x');
  auto too_large = client().Post("/copy_latex", huge, "application/json");
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);
  EXPECT_EQ(nlohmann::json::parse(too_large->body)["code"], "too_large");

  auto head = client().Head("/api/info");
  EXPECT_EQ(head->status, 200);
}

TEST_F(RunningService, SecondServiceCannotShareThePort) {
  Guard other_guard(config, [] { return 0; });
  HttpService other(other_guard, dir / "static");
  auto failure = other.bind(port);
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("Address already in use"), std::string::npos) << *failure;
}

TEST_F(RunningService, StaticFilesSkipTheGuard) {
  httplib::Headers rebound = {{"Host", "evil.example"}};
  EXPECT_EQ(client().Get("/static/app.css", rebound)->status, 200);
  auto refused = client().Get("/api/info", rebound);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(nlohmann::json::parse(refused->body)["code"], "bad_host");
}

TEST_F(RunningService, SlowRequestDoesNotBlockOthers) {
  std::vector<std::future<httplib::Result>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return client().Post("/insert", "{}", "application/json"); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  auto info = client().Get("/api/info");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(info->status, 200);
  // With a fixed pool of eight, the twelve slow writes would hold this request back.
  EXPECT_LT(waited, std::chrono::milliseconds(250));
  for (auto& f : slow) f.get();
}

TEST_F(RunningService, KeptAliveConnectionDoesNotWaitForDelayedAcknowledgements) {
  // A reply written in two pieces, held back by Nagle's algorithm until the peer's delayed
  // acknowledgement (40 ms on Linux), made every request after the first wait that long.
  auto c = client();
  c.set_keep_alive(true);
  std::vector<double> millis;
  for (int i = 0; i < 21; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto reply = c.Get("/api/info");
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
  }
  std::nth_element(millis.begin(), millis.begin() + 10, millis.end());
  EXPECT_LT(millis[10], 15.0);
}

}  // namespace
}  // namespace mwk::service

namespace mwk::service {
namespace {

TEST(RouteRegistration, OnlyIndexedRoutesAndDeclaredMethodsGetHandlers) {
  testing::TempDir dir;
  Config config{dir / "config.json", [](const std::string&) -> std::optional<std::string> { return std::nullopt; }};
  Guard guard{config, [] { return 0; }};
  HttpService http(guard, dir / "static");
  auto noop = [](const httplib::Request&, httplib::Response&) {};

  EXPECT_THROW(http.get("/api/not_indexed", noop), std::logic_error);
  EXPECT_THROW(http.get("/insert", noop), std::logic_error);              // POST only
  EXPECT_THROW(http.get("/api/doc/image/:key", noop), std::logic_error);  // not the index's spelling
  http.post("/insert", noop);
  EXPECT_THROW(http.post("/insert", noop), std::logic_error);

  EXPECT_TRUE(http.serves("/insert"));
  EXPECT_FALSE(http.serves("/api/doc/model"));
  auto missing = http.unhandled_routes();
  EXPECT_EQ(std::count(missing.begin(), missing.end(), "/insert"), 0);
  EXPECT_EQ(missing.size(), route_index().size() - 1);
}

}  // namespace
}  // namespace mwk::service
