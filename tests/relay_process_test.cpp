// The relay road end to end on this machine: `mathwick-relay` started on a loopback port, the
// service's relay client pointed at it (plain http admitted for tests only), a tablet-side client
// posting tasks to the room and collecting the service's replies. Run once with the relay's
// memory store and once with Redis, where two relay processes share the room: the computer polls
// one, the tablet talks to the other.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <thread>

#include "relay/tests/redis_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace mwk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The relay status shows this room masked as its first four characters and four asterisks
// ("less****"), and the service log must contain neither this full name nor KEY.
const std::string ROOM = "lesson-3b-room";
const std::string KEY = "computer_key_0123456789";

fs::path relay_program() { return testing::built_program().parent_path() / "mathwick-relay"; }

// One relay process; `restart` brings it back on the same port.
class RelayProcess {
 public:
  // Port 0 lets the relay choose a free port; start reads the port it actually bound from its
  // ready line, and restart reuses that number.
  RelayProcess(std::vector<std::string> extra, int port = 0) : extra_(std::move(extra)) { start(port); }
  int port() const { return port_; }
  // SIGKILL gives the relay no chance to close its connections, so the service's poll in progress
  // breaks off abruptly.
  void kill_now() { process_->stop_with(SIGKILL, 5s); }
  void restart() { start(port_); }

 private:
  void start(int port) {
    std::vector<std::string> args = {relay_program().string(), "--port", std::to_string(port), "--web", "."};
    args.insert(args.end(), extra_.begin(), extra_.end());
    process_ = std::make_unique<testing::ChildProcess>(args, std::map<std::string, std::string>{});
    auto line = process_->wait_for_line("已就绪", 10s);
    if (line.empty()) throw std::runtime_error("mathwick-relay did not start");
    std::smatch m;
    std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))"));
    port_ = std::stoi(m[1]);
  }
  std::vector<std::string> extra_;
  std::unique_ptr<testing::ChildProcess> process_;
  int port_ = 0;
};

// A status of 0 with a null body means the request got no reply at all.
struct Reply {
  int status = 0;
  json body;
};

// Any method other than "GET" is sent as a POST. The body is parsed without throwing, so a reply
// that is not JSON yields a discarded value rather than an exception. The 40-second read timeout
// leaves room for the 10-second long polls.
Reply call(int port, const std::string& method, const std::string& path, const std::string& body = "",
           const httplib::Headers& headers = {}) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(40);
  auto reply = method == "GET" ? client.Get(path, headers) : client.Post(path, headers, body, "application/json");
  if (!reply) return {};
  return {reply->status, json::parse(reply->body, nullptr, false)};
}

// The tablet's side: post a task, long-poll its result.
json tablet_round_trip(int relay_port, const json& task) {
  // The relay answers with an id, and the result is then polled with wait=10 until the 60-second
  // deadline. An empty json is returned after any non-200 reply, with the failure already
  // recorded.
  auto added = call(relay_port, "POST", "/api/tablet/task?room=" + ROOM, task.dump());
  EXPECT_EQ(added.status, 200) << added.body.dump();
  if (added.status != 200) return json();
  std::string id = added.body["id"];
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto polled = call(relay_port, "GET", "/api/tablet/result?room=" + ROOM + "&id=" + id + "&wait=10");
    EXPECT_EQ(polled.status, 200) << polled.body.dump();
    if (polled.status != 200) return json();
    // Only a done flag that is exactly true ends the loop; any other value polls again.
    if (polled.body["done"] == true) return polled.body["result"];
  }
  ADD_FAILURE() << "no result for " << task.dump();
  return json();
}

// The parameter names the relay's store: "memory" or "redis".
class RelayRoad : public ::testing::TestWithParam<std::string> {
 protected:
  testing::TempDir data;
  std::unique_ptr<testing::RedisServer> redis;
  // With Redis there are two processes pointed at the same Redis URL. Without it there is one
  // process, and tablet_port falls back to pc_side for the tablet.
  std::unique_ptr<RelayProcess> pc_side, tablet_side;  // the same process with the memory store
  std::unique_ptr<testing::ChildProcess> service;
  int service_port = 0;

  void SetUp() override {
    std::vector<std::string> store;
    if (GetParam() == "redis") {
      redis = std::make_unique<testing::RedisServer>();
      store = {"--redis", redis->url()};
    }
    pc_side = std::make_unique<RelayProcess>(store);
    if (redis) tablet_side = std::make_unique<RelayProcess>(store);

    // The key travels after "#pc=" in the relay URL. Plain http is accepted only because
    // MWK_TEST_RELAY_HTTP is set below.
    testing::write_file(data / "Mathwick/config.json",
                        json({{"relay_url", "http://127.0.0.1:" + std::to_string(pc_side->port()) + "/r/" + ROOM +
                                                "#pc=" + KEY}})
                            .dump());
    service = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{testing::built_program().string(), "--headless"},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", data.path().string()},
                                           {"HOME", data.path().string()},
                                           {"MWK_TEST_RELAY_HTTP", "1"}});
    auto ready = service->wait_for_line("已就绪", 15s);
    ASSERT_FALSE(ready.empty());
    // The port is the text after the last colon of the ready line.
    service_port = std::stoi(ready.substr(ready.rfind(':') + 1));
  }
  int tablet_port() const { return (tablet_side ? tablet_side : pc_side)->port(); }
  json relay_status() { return call(service_port, "GET", "/api/relay_status").body; }
  // Polls the status until the condition holds; false after the limit.
  template <typename Condition>
  bool status_within(std::chrono::milliseconds limit, Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition(relay_status())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// Reads N from "（N 秒后重试）" in the status detail; -1 when the detail has no such text.
int retry_seconds(const json& status) {
  std::smatch m;
  std::string detail = status.value("detail", "");
  return std::regex_search(detail, m, std::regex("（(\\d+) 秒后重试）")) ? std::stoi(m[1]) : -1;
}

TEST_P(RelayRoad, TabletTasksReachTheServiceAndOnlyItsComputerMayPoll) {
  ASSERT_TRUE(status_within(10s, [](const json& s) { return s["state"] == "online"; })) << relay_status().dump();
  EXPECT_EQ(relay_status()["detail"], "已连接中继服务器");
  EXPECT_EQ(relay_status()["room_masked"], "less****");

  auto info = tablet_round_trip(tablet_port(), {{"type", "info"}});
  EXPECT_EQ(info["ok"], true);
  EXPECT_EQ(info["name"], "Mathwick");
  EXPECT_EQ(info["status_code"], 200);
  EXPECT_TRUE(info.contains("lan_ip"));  // replayed from the loopback address

  auto text = tablet_round_trip(tablet_port(), {{"type", "text_action"}, {"action", "recognize"}, {"latex", " x^2+1 "}});
  EXPECT_EQ(text["ok"], true) << text.dump();
  EXPECT_EQ(text["latex"], "x^2+1");
  EXPECT_EQ(text["target"]["kind"], "recognize");
  EXPECT_EQ(text["status_code"], 200);

  // The refusal arrives as the task's result: the relay poll itself succeeds, while the result
  // carries ok false and status_code 400.
  auto refused = tablet_round_trip(tablet_port(), {{"type", "text_action"}, {"action", "print"}, {"latex", "x"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["code"], "bad_action");
  EXPECT_EQ(refused["status_code"], 400);

  // A second computer that knows the room but not the key.
  auto intruder = call(tablet_port(), "GET", "/api/pc/poll?room=" + ROOM, "", {{"X-MWK-PC-Key", "somebody_elses_key_42"}});
  // A wrong X-MWK-PC-Key gets 403 and no task, and the round trip after it shows the rightful
  // computer is still served.
  EXPECT_EQ(intruder.status, 403);
  EXPECT_FALSE(intruder.body.contains("task"));
  EXPECT_EQ(tablet_round_trip(tablet_port(), {{"type", "info"}})["ok"], true);

  // An oversized task is refused and the room goes on working.
  std::string huge = json({{"type", "mobile_action"}, {"image_b64", std::string(17 * 1024 * 1024, 'A')}}).dump();
  // More than 17 MiB of image data is refused with 413 before it reaches the room.
  EXPECT_EQ(call(tablet_port(), "POST", "/api/tablet/task?room=" + ROOM, huge).status, 413);
  EXPECT_EQ(tablet_round_trip(tablet_port(), {{"type", "info"}})["ok"], true);

  auto log = testing::read_file(data / "Mathwick/logs/mathwick.log");
  EXPECT_NE(log.find("中继已连接（房间 less****）"), std::string::npos);
  // Neither the full room name nor the key may appear anywhere in the service log.
  EXPECT_EQ(log.find(ROOM), std::string::npos);
  EXPECT_EQ(log.find(KEY), std::string::npos);
}

TEST_P(RelayRoad, ARelayThatGoesAwayMeansErrorWithGrowingWaitsUntilItReturns) {
  ASSERT_TRUE(status_within(10s, [](const json& s) { return s["state"] == "online"; })) << relay_status().dump();
  std::this_thread::sleep_for(300ms);  // the client is inside a long poll now
  pc_side->kill_now();

  // Killing the relay mid-poll must turn the status to error within 5 seconds.
  ASSERT_TRUE(status_within(5s, [](const json& s) { return s["state"] == "error"; })) << relay_status().dump();
  auto first_failure = std::chrono::steady_clock::now();
  auto first = relay_status();
  int first_wait = retry_seconds(first);
  // The first wait is about 5 seconds; the bounds 4 to 6 allow for rounding and timing.
  EXPECT_GE(first_wait, 4) << first.dump();
  EXPECT_LE(first_wait, 6) << first.dump();
  EXPECT_EQ(first["room_masked"], "less****");

  // The retry fails too: the wait doubles.
  ASSERT_TRUE(status_within(10s, [&](const json& s) { return s["detail"] != first["detail"]; })) << relay_status().dump();
  // The detail changes when the retry fails, so the time since the first failure should be close
  // to the first wait of about 5 seconds.
  double between = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_failure).count();
  EXPECT_GE(between, 3.5);
  EXPECT_LE(between, 7.5);
  int second_wait = retry_seconds(relay_status());
  // About 10 seconds, double the first wait.
  EXPECT_GE(second_wait, 8) << relay_status().dump();
  EXPECT_LE(second_wait, 12) << relay_status().dump();
  EXPECT_EQ(relay_status()["state"], "error");

  // The relay comes back on the same port, so the URL in the service's config reaches it again.
  // The 16-second limit covers the up to 12-second wait plus the reconnection.
  pc_side->restart();
  ASSERT_TRUE(status_within(16s, [](const json& s) { return s["state"] == "online"; })) << relay_status().dump();
  EXPECT_EQ(tablet_round_trip(tablet_port(), {{"type", "info"}})["name"], "Mathwick");
}

// Each parameter's name becomes the test-name suffix, such as ".../memory".
INSTANTIATE_TEST_SUITE_P(Stores, RelayRoad, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace mwk
