/*
 * Tests the wait query parameter and the long-poll on /api/ppt/state. The snapshot callback counts
 * its calls, returns nothing while busy is set, and switches to a new revision from a chosen call
 * onward. The cached state and the image come from fixture members, so a test controls both. The
 * fixture builds on ServiceStateFixture and serves the slide routes on a system-chosen port.
 */
#include "service/slide_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "foundation/errors.h"
#include "service/lifecycle.h"
#include "service/tests/service_state_fixture.h"
#include "tests/support/temp_dir.h"

namespace mwk::service {
namespace {

using json = nlohmann::json;

TEST(WaitParameter, IntegersClampedOthersZero) {
  // Only plain non-negative integers count, and 99999 is clamped to 2000. A sign, a unit, a
  // decimal point or an empty text gives 0.
  const std::pair<const char*, int> cases[] = {{"500", 500}, {"0", 0}, {"-5", 0}, {"99999", 2000},
                                               {"", 0},      {"2s", 0}, {"1.5", 0}, {"abc", 0}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(wait_parameter(text), expected) << text;
}

struct SlideRoutesFixture : ServiceStateFixture {
  FormulaOperations formula_ops;
  EngineMemo memo;
  FormulaRoutes formulas{context, formula_ops, memo};
  SlideOperations ops;
  std::unique_ptr<HttpService> http;

  std::atomic<bool> busy{false};
  std::atomic<int> snapshots{0};
  std::atomic<int> change_after{-1};  // the revision changes from this snapshot on
  std::optional<json> cache;

  json state(const std::string& revision) {
    return {{"ok", true}, {"revision", revision}, {"slide", 1}, {"count", 2}, {"w", 960.0}, {"h", 540.0}, {"name", "a.pptx"}};
  }

  void SetUp() override {
    ops.try_snapshot = [this]() -> std::optional<json> {
      // A busy call returns nothing and is not counted, so the busy test can assert that snapshots
      // stays 0.
      if (busy) return std::nullopt;
      int n = ++snapshots;
      // With change_after 3, calls 1 and 2 report "aaaa-1" and every call from 3 on reports
      // "bbbb-1".
      return state(change_after >= 0 && n >= change_after ? "bbbb-1" : "aaaa-1");
    };
    ops.cached_state = [this] { return cache; };
    ops.image = [] { return std::make_shared<const std::string>(); };
    http = std::make_unique<HttpService>(guard, dir / "static");
    register_slide_routes(*http, ops, formulas, formula_ops);
    int port = system_chosen_port();
    ASSERT_FALSE(http->bind(port));
    context.port = port;
    http->start();
  }
  void TearDown() override { http->stop(); }

  std::pair<int, std::string> get(const std::string& path) {
    httplib::Client client("127.0.0.1", context.port);
    // Longer than the longest wait these tests ask for, so a long-poll is never cut off by the
    // client.
    client.set_read_timeout(10, 0);
    auto reply = client.Get(path);
    return {reply->status, reply->body};
  }
};

// Unchanged: 304 with an empty body, after about the requested wait. The 380 ms bound allows for
// timer slack, and at least two snapshots show the route polled again instead of sleeping once.
TEST_F(SlideRoutesFixture, UnchangedRevisionWaitsThenAnswers304) {
  auto started = std::chrono::steady_clock::now();
  auto [status, body] = get("/api/ppt/state?revision=aaaa-1&wait=400");
  auto spent = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status, 304);
  EXPECT_TRUE(body.empty());
  EXPECT_GE(spent, std::chrono::milliseconds(380));
  EXPECT_GE(snapshots.load(), 2);
}

// The third snapshot brings the new revision, so the reply is 200 with "bbbb-1", well before the
// 2000 ms wait ends.
TEST_F(SlideRoutesFixture, AChangeDuringTheWaitAnswersAtTheNextAttempt) {
  change_after = 3;
  auto started = std::chrono::steady_clock::now();
  auto [status, body] = get("/api/ppt/state?revision=aaaa-1&wait=2000");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(json::parse(body)["revision"], "bbbb-1");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
}

// While busy with no cache, the reply is 503 "busy". With a cache, the stale state is served, and
// a matching revision still gives 304, all without taking one snapshot.
TEST_F(SlideRoutesFixture, ABusyWorkerGivesTheCachedStateOrBusy) {
  busy = true;
  auto [no_cache, refused] = get("/api/ppt/state?wait=0");
  EXPECT_EQ(no_cache, 503);
  EXPECT_EQ(json::parse(refused)["code"], "busy");
  cache = state("aaaa-1");
  (*cache)["stale"] = true;
  auto [status, body] = get("/api/ppt/state");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(json::parse(body)["stale"], true);
  EXPECT_EQ(get("/api/ppt/state?revision=aaaa-1").first, 304);
  EXPECT_EQ(snapshots.load(), 0);
}

// ops.image returns an empty picture, and the route answers 404 not_found.
TEST_F(SlideRoutesFixture, NoPictureYetIs404) {
  auto [status, body] = get("/api/ppt/image");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(json::parse(body)["code"], "not_found");
}

}  // namespace
}  // namespace mwk::service
