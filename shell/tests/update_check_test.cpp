/*
 * Tests version parsing and comparison, evaluate_manifest's choice of an update from this
 * channel's record, and UpdateCheck's banner rules, fetching and background thread. Rig drives an
 * UpdateCheck with an injected fetch that returns served and a clock that returns now, so tests
 * move time and change the manifest without a network. make() builds a fresh checker on the same
 * Config to stand for a restart. What the user did (shown, dismissed, skipped) is kept in the
 * Config, which is why a remade checker still follows it. The fetch test runs a real local httplib
 * server to check headers, errors and that earlier info survives failures.
 */
#include "shell/update_check.h"

#include <httplib.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "foundation/version_text.h"
#include "tests/support/temp_dir.h"

using mwk::Config;
using mwk::testing::TempDir;
using namespace mwk::shell;
using nlohmann::json;

namespace {

mwk::EnvLookup no_env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
// The clock is in seconds, so this is one day.
constexpr double DAY = 24 * 3600;

// A manifest with the single channel "other"; min_supported is written only when it is given.
json manifest(const std::string& latest, const std::string& min_supported = "", const std::string& notes = "") {
  json record = {{"latest", latest}, {"notes", notes}, {"published", "2026-12-01"}};
  if (!min_supported.empty()) record["min_supported"] = min_supported;
  return {{"channels", {{"other", record}}}};
}

// The channel "other", running version "1.4.0" and client string "other/1.4.0" are the values the
// tests compare against.
UpdateSettings settings(const std::string& url = "http://updates.example/mwk/update.json") {
  return {url, "https://example.org/#download", "other", "1.4.0", "other/1.4.0"};
}

// A checker whose manifest and clock the test sets.
struct Rig {
  TempDir dir;
  Config config{dir / "config.json", no_env};
  json served = manifest("1.5.0");
  // A fixed starting time that tests only ever add to.
  double now = 1'800'000'000;
  // Declared last, so config, served and now are constructed before make() captures this.
  std::unique_ptr<UpdateCheck> check = make();

  std::unique_ptr<UpdateCheck> make() {
    return std::make_unique<UpdateCheck>(
        config, settings(), [this](const UpdateSettings&) { return served; }, [this] { return now; });
  }
  bool shows() { return check->view()["show"].get<bool>(); }
};

}  // namespace

TEST(UpdateVersions, ReadAndCompareAsTriples) {
  // A leading v and surrounding spaces are dropped, and missing parts count as zero. Parts compare
  // as numbers, so 10 beats 9.
  EXPECT_EQ(mwk::compare_versions("v1.4", "1.4.0"), 0);
  EXPECT_EQ(mwk::compare_versions("1.10.0", "1.9.9"), 1);
  EXPECT_EQ(mwk::compare_versions(" 2 ", "1.99.999"), 1);
  // Pre-release tags, empty parts, four parts and other stray text are unreadable, and an
  // unreadable version compares equal to anything, so it never counts as newer.
  for (const char* unreadable : {"1.4.0-beta", "", "v", "1..2", "12345", "1.2.3.4", "x1"}) {
    EXPECT_FALSE(mwk::parse_version(unreadable)) << unreadable;
    EXPECT_EQ(mwk::compare_versions(unreadable, "0.0.0"), 0) << unreadable;
  }
}

TEST(UpdateManifest, OnlyANewerReadableVersionOfThisChannelIsAnUpdate) {
  // An equal version, an unreadable one, a channel that is absent, a channel record that is not an
  // object and a manifest that is not an object all give no update.
  EXPECT_FALSE(evaluate_manifest(manifest("1.4"), "1.4.0", "other"));
  EXPECT_FALSE(evaluate_manifest(manifest("1.5.0-rc1"), "1.4.0", "other"));
  EXPECT_FALSE(evaluate_manifest(manifest("1.5.0"), "1.4.0", "win"));
  EXPECT_FALSE(evaluate_manifest(json{{"channels", {{"other", "1.5"}}}}, "1.4.0", "other"));
  EXPECT_FALSE(evaluate_manifest(json::array(), "1.4.0", "other"));

  // latest is trimmed but keeps its v. min_supported 1.4.1 is above the running 1.4.0, so the
  // update is required, and 400 characters of notes are cut to 300 plus an ellipsis.
  auto info = evaluate_manifest(manifest(" v1.5 ", "1.4.1", std::string(400, 'a')), "1.4.0", "other");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->latest, "v1.5");
  EXPECT_TRUE(info->required);
  EXPECT_EQ(info->notes, std::string(300, 'a') + "…");
  // An unreadable min_supported does not make the update required.
  EXPECT_FALSE(evaluate_manifest(manifest("1.5", "bogus"), "1.4.0", "other")->required);

  // Each character is three UTF-8 bytes, so 300 characters are 900 bytes. The cut counts
  // characters and never splits one.
  std::string chinese;
  for (int i = 0; i < 301; ++i) chinese += "新";
  EXPECT_EQ(evaluate_manifest(manifest("1.5", "", chinese), "1.4.0", "other")->notes,
            chinese.substr(0, 300 * 3) + "…");
}

TEST(UpdateReminder, BannerFollowsShownDismissedAndTheThreeDayRule) {
  Rig rig;
  EXPECT_FALSE(rig.shows());  // nothing checked yet
  ASSERT_TRUE(rig.check->check_now().ok);
  EXPECT_TRUE(rig.shows());
  rig.check->mark_shown("1.5.0");
  // mark_shown stores the shown version under update_last_prompt.
  EXPECT_EQ(rig.config.load()["update_last_prompt"]["version"], "1.5.0");
  rig.now += 10;
  EXPECT_TRUE(rig.shows());  // stays through polls while visible

  rig.check->dismiss("1.5.0");
  EXPECT_FALSE(rig.shows());
  // Two days after dismissing, the banner stays hidden; it returns one second past three days.
  rig.now += 2 * DAY;
  EXPECT_FALSE(rig.shows());
  rig.now += 1 * DAY + 1;  // still running, three days on
  EXPECT_TRUE(rig.shows());

  rig.check->dismiss("1.5.0");
  // A manual check shows the banner even right after a dismissal.
  ASSERT_TRUE(rig.check->check_now(/*manual=*/true).ok);
  EXPECT_TRUE(rig.shows());  // the About box's check ignores the three days
}

TEST(UpdateReminder, RestartWithinThreeDaysStaysQuietUntilAManualCheck) {
  Rig rig;
  rig.check->check_now();
  rig.check->mark_shown("1.5.0");
  // A new checker on the same Config: one day after the last prompt, an automatic check stays
  // quiet.
  rig.check = rig.make();  // the program restarts
  rig.now += DAY;
  rig.check->check_now();
  EXPECT_FALSE(rig.shows());
  rig.check->check_now(true);
  EXPECT_TRUE(rig.shows());
}

TEST(UpdateReminder, SkippedVersionStaysHiddenUnlessRequiredOrNewer) {
  Rig rig;
  rig.check->check_now();
  // skip stores the version, and it stays hidden even four days later, past the three-day rule.
  rig.check->skip("1.5.0");
  EXPECT_EQ(rig.config.load()["update_skip_version"], "1.5.0");
  rig.now += 4 * DAY;
  EXPECT_FALSE(rig.shows());

  // min_supported 1.4.5 is above the running 1.4.0, so the update is required and shows despite
  // the skip.
  rig.served = manifest("1.5.0", "1.4.5");  // the running version is no longer supported
  rig.check->check_now();
  EXPECT_TRUE(rig.shows());
  EXPECT_TRUE(rig.check->view()["info"]["required"].get<bool>());

  // A version newer than the skipped one shows again.
  rig.served = manifest("1.6.0");
  rig.check->check_now();
  EXPECT_TRUE(rig.shows());
}

TEST(UpdateFetch, SendsClientHeaderAndKeepsEarlierInfoOnFailure) {
  httplib::Server server;
  std::string body = manifest("1.5.0").dump();
  std::string client, cache;
  int status = 200;
  server.Get("/mwk/update.json", [&](const httplib::Request& request, httplib::Response& response) {
    client = request.get_header_value("X-MWK-Client");
    cache = request.get_header_value("Cache-Control");
    response.status = status;
    response.set_content(body, "application/json");
  });
  // Binds any free port on loopback, and the test waits until the server runs.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  TempDir dir;
  Config config(dir / "config.json", no_env);
  // UPDATE_MANIFEST_PATH must match the path the handler is registered on.
  UpdateCheck check(config, settings("http://127.0.0.1:" + std::to_string(port) + UPDATE_MANIFEST_PATH));
  ASSERT_TRUE(check.check_now().ok);
  EXPECT_EQ(client, "other/1.4.0");
  EXPECT_EQ(cache, "no-cache");
  EXPECT_EQ(check.view()["info"]["latest"], "1.5.0");

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // A 500 status gives the connection message. A non-object, truncated JSON or a well-formed but
  // very large body all give the unreadable-manifest message.
  for (const Case& c : {Case{500, body, "连不上服务器"}, Case{200, "[1, 2]", "版本清单读不懂"},
                        Case{200, "{\"chann", "版本清单读不懂"},
                        Case{200, "{\"channels\": {}, \"pad\": \"" + std::string(100000, 'x') + "\"}", "版本清单读不懂"}}) {
    status = c.status;
    body = c.body;
    auto result = check.check_now();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
    auto view = check.view();
    EXPECT_EQ(view["error"], c.error);
    EXPECT_EQ(view["info"]["latest"], "1.5.0");  // the earlier information stays
  }
  server.stop();
  serving.join();

  // With the server stopped, the connection message is reported.
  auto unreachable = check.check_now();
  EXPECT_EQ(unreachable.error, "连不上服务器");
}

TEST(UpdateCheckThread, ChecksAfterTheFirstDelayAndStopsAtOnce) {
  TempDir dir;
  Config config(dir / "config.json", no_env);
  std::atomic<int> fetches{0};
  UpdateCheck check(config, settings(), [&](const UpdateSettings&) {
    ++fetches;
    return manifest("2.0");
  });
  // No first delay and a 20 ms interval, so at least three fetches should happen within about a
  // second.
  check.start(std::chrono::milliseconds(0), std::chrono::milliseconds(20));
  for (int i = 0; i < 200 && fetches < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(fetches.load(), 3);
  auto before = std::chrono::steady_clock::now();
  // stop must return promptly rather than wait out the interval.
  check.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_EQ(check.view()["info"]["latest"], "2.0");

  // With an empty URL, check_now reports failure and no banner shows; the fetch throws if it is
  // ever reached.
  UpdateCheck unconfigured(config, settings(""), [&](const UpdateSettings&) -> json { throw std::logic_error("fetched"); });
  unconfigured.start(std::chrono::milliseconds(0));
  EXPECT_FALSE(unconfigured.check_now().ok);
  EXPECT_FALSE(unconfigured.view()["show"].get<bool>());
}
