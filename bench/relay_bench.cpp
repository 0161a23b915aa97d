// Relay round trip over loopback: a tablet posts a `text_action` to its room and long-polls the
// reply, which the running service's relay client fetched, replayed to the service and posted
// back. Measured with the relay's memory store and with Redis, each while 200 rooms long-poll at
// once (the service's own and 199 other computers), and printed beside the target.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "relay/tests/redis_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int ROOMS = 200;
constexpr int WARM_UP = 30;
constexpr double TARGET_P50_MS = 20;
const std::string ROOM = "bench-room-0000";
const std::string KEY = "bench_computer_key_0000";

std::string program(const char* name) { return std::string(MWK_BINARY_DIR) + "/" + name; }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A computer that only long-polls its room, as the 199 other classrooms do.
void idle_computer(int port, int index, const std::atomic<bool>& stop, std::atomic<int>& polls) {
  char room[32], key[40];
  std::snprintf(room, sizeof room, "bench-room-%04d", index);
  std::snprintf(key, sizeof key, "bench_computer_key_%04d", index);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(40);
  while (!stop) {
    auto reply = client.Get(std::string("/api/pc/poll?room=") + room, {{"X-MWK-PC-Key", key}});
    if (reply) ++polls;
    if (!reply || reply->status != 200) std::this_thread::sleep_for(200ms);
  }
}

struct Figures {
  double p50 = -1, p99 = -1;
  int samples = 0;
  int waiting_polls = 0;
};

// The computer's side played by the bench itself: poll, answer at once, post the result. Shows
// what the relay alone costs, beside the full trip through the service.
void echo_computer(int port, const std::atomic<bool>& stop) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(40);
  while (!stop) {
    auto reply = client.Get("/api/pc/poll?room=" + ROOM, {{"X-MWK-PC-Key", KEY}});
    if (!reply || reply->status != 200) {
      std::this_thread::sleep_for(200ms);
      continue;
    }
    auto body = json::parse(reply->body, nullptr, false);
    if (!body.contains("task")) continue;
    auto task = body["task"];
    json result = {{"room", ROOM},
                   {"id", task["id"]},
                   {"result", {{"ok", true}, {"latex", task["latex"]}, {"status_code", 200}}},
                   {"pc_key", KEY}};
    client.Post("/api/pc/result", {{"X-MWK-PC-Key", KEY}}, result.dump(), "application/json");
  }
}

Figures measure(const std::vector<std::string>& store_args, int round_trips, bool through_service) {
  std::vector<std::string> args = {program("mathwick-relay"), "--port", "0", "--rate", "1000000", "--burst",
                                   "1000000"};
  args.insert(args.end(), store_args.begin(), store_args.end());
  mwk::testing::ChildProcess relay(args, {});
  auto line = relay.wait_for_line("已就绪", 10s);
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) {
    std::fprintf(stderr, "mathwick-relay did not start\n");
    return {};
  }
  int port = std::stoi(m[1]);

  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::vector<std::thread> computers;

  for (int i = 1; i < ROOMS; ++i) computers.emplace_back(idle_computer, port, i, std::cref(stop), std::ref(polls));

  mwk::testing::TempDir data;
  std::unique_ptr<mwk::testing::ChildProcess> service;
  if (through_service) {
    mwk::testing::write_file(
        data / "Mathwick/config.json",
        json({{"relay_url", "http://127.0.0.1:" + std::to_string(port) + "/r/" + ROOM + "#pc=" + KEY}}).dump());
    service = std::make_unique<mwk::testing::ChildProcess>(
        std::vector<std::string>{program("mathwick"), "--headless"},
        std::map<std::string, std::string>{{"XDG_DATA_HOME", data.path().string()},
                                           {"HOME", data.path().string()},
                                           {"MWK_TEST_RELAY_HTTP", "1"}});
    auto ready = service->wait_for_line("已就绪", 15s);
    int service_port = std::stoi(ready.substr(ready.rfind(':') + 1));
    httplib::Client status_client("127.0.0.1", service_port);
    for (int i = 0; i < 200; ++i) {
      auto status = status_client.Get("/api/relay_status");
      if (status && json::parse(status->body, nullptr, false).value("state", "") == "online") break;
      std::this_thread::sleep_for(50ms);
    }
  } else {
    computers.emplace_back(echo_computer, port, std::cref(stop));
  }
  // Every other room's computer is inside its long poll by now.
  std::this_thread::sleep_for(1500ms);

  httplib::Client tablet("127.0.0.1", port);
  tablet.set_read_timeout(40);
  std::vector<double> times;
  Figures figures;
  for (int i = 0; i < WARM_UP + round_trips; ++i) {
    auto start = std::chrono::steady_clock::now();
    json task = {{"type", "text_action"}, {"action", "recognize"}, {"latex", "x^{" + std::to_string(i) + "}"}};
    auto added = tablet.Post("/api/tablet/task?room=" + ROOM, task.dump(), "application/json");
    if (!added || added->status != 200) {
      std::fprintf(stderr, "task refused: %d\n", added ? added->status : 0);
      break;
    }
    std::string id = json::parse(added->body)["id"];
    bool done = false;
    while (!done) {
      auto result = tablet.Get("/api/tablet/result?room=" + ROOM + "&id=" + id + "&wait=10");
      if (!result || result->status != 200) break;
      auto body = json::parse(result->body);
      done = body["done"] == true && body["result"]["ok"] == true;
    }
    if (!done) {
      std::fprintf(stderr, "no reply for round trip %d\n", i);
      break;
    }
    if (i >= WARM_UP) times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  figures.waiting_polls = polls.load();
  if (!times.empty()) {
    figures.p50 = percentile(times, 0.5);
    figures.p99 = percentile(times, 0.99);
    figures.samples = static_cast<int>(times.size());
  }
  stop = true;
  if (service) service->stop_with(SIGTERM, 10s);
  relay.stop_with(SIGTERM, 10s);  // ends the other rooms' polls
  for (auto& t : computers) t.join();
  return figures;
}

void report(const char* what, const Figures& f) {
  bool met = f.p50 >= 0 && f.p50 < TARGET_P50_MS;
  std::printf("%-34s p50 %7.2f ms   p99 %7.2f ms   (%d round trips, %d rooms long-polling)   target p50 < %.0f ms: %s\n",
              what, f.p50, f.p99, f.samples, ROOMS, TARGET_P50_MS, met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  int round_trips = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  std::printf("relay round trip (tablet posts text_action -> relay -> service's relay client -> service -> reply), loopback\n");
  auto memory = measure({}, round_trips, true);
  report("memory store, through the service", memory);
  mwk::testing::RedisServer redis;
  auto with_redis = measure({"--redis", redis.url()}, round_trips, true);
  report("Redis store, through the service", with_redis);
  std::printf("for comparison, the relay alone (the bench answers as the computer):\n");
  report("memory store, relay alone", measure({}, round_trips, false));
  redis.flush();
  report("Redis store, relay alone", measure({"--redis", redis.url()}, round_trips, false));
  return memory.p50 >= 0 && with_redis.p50 >= 0 ? 0 : 1;
}
