// Exchange bench of the add-in channel: 10,000 sequential property reads (Application.Name)
// through the real add-in running in Node against the simulated WPS, over the WebSocket and over
// HTTP long-poll, in one run. Prints exchanges per second and p50/p99 round trips beside the
// targets (WebSocket p50 < 0.2 ms and >= 5,000 exchanges/s; long-poll p50 < 2 ms).
#include <signal.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "wps_bridge/bridge_channel.h"
#include "wps_bridge/bridge_dev.h"
#include "service/guard.h"
#include "service/http_service.h"
#include "service/lifecycle.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int READS = 10000;
constexpr int WARMUP = 300;
#ifndef MODES
#define MODES "ws", "poll"
#endif

struct Figures {
  double per_second, p50_ms, p99_ms;
};

Figures measure(mwk::wps_bridge::Bridge& bridge) {
  auto app = bridge.application("powerpoint");
  for (int i = 0; i < WARMUP; ++i) app["Name"];
  std::vector<double> round_trips;
  round_trips.reserve(READS);
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < READS; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto name = app["Name"];
    round_trips.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (name.as_string().empty()) std::abort();
  }
  double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::sort(round_trips.begin(), round_trips.end());
  return {READS / total, round_trips[READS / 2], round_trips[READS * 99 / 100]};
}

bool wait_connected(mwk::wps_bridge::Bridge& bridge, const nlohmann::json& previous_inst) {
  for (int i = 0; i < 1000; ++i) {
    auto status = bridge.status();
    if (status.contains("powerpoint") && status["powerpoint"]["connected"] == true &&
        status["powerpoint"]["inst"] != previous_inst) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main() {
  mwk::testing::TempDir dir;
  mwk::Config config(dir / "config.json", [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  std::atomic<int> port{0};
  mwk::service::Guard guard(config, [&port] { return port.load(); });
  mwk::service::HttpService http(guard, dir / "static");
  mwk::wps_bridge::Bridge bridge(mwk::wps_bridge::find_addin_dir(MWK_SOURCE_ROOT));
  bridge.register_routes(http);
  int chosen = mwk::service::system_chosen_port();
  if (auto failure = http.bind(chosen)) {
    std::fprintf(stderr, "bind failed: %s\n", failure->c_str());
    return 1;
  }
  port = chosen;
  http.start();
  if (bridge.start_ws(chosen) == 0) {
    std::fprintf(stderr, "WebSocket server did not start\n");
    return 1;
  }
  std::string base = "http://127.0.0.1:" + std::to_string(chosen);

  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("Add-in channel exchange bench: %d sequential Application.Name reads, real add-in in Node (load average %.1f on %u cores)\n", READS,
              load[0], std::thread::hardware_concurrency());
  std::printf("%-10s %14s %10s %10s   %s\n", "path", "exchanges/s", "p50 ms", "p99 ms", "target");
  nlohmann::json last_inst = nullptr;
  for (const char* mode : {MODES}) {
    mwk::testing::ChildProcess addin({"/usr/bin/env", "node", std::string(MWK_SOURCE_ROOT) + "/tests/js/bench_addin.js", base, mode},
                                     {});
    if (addin.wait_for_line("add-in loaded", std::chrono::seconds(20)).empty() || !wait_connected(bridge, last_inst)) {
      std::fprintf(stderr, "the add-in did not connect (%s)\n", mode);
      return 1;
    }
    last_inst = bridge.status()["powerpoint"]["inst"];
    auto f = measure(bridge);
    bool ws = std::string(mode) == "ws";
    bool met = ws ? (f.p50_ms < 0.2 && f.per_second >= 5000) : f.p50_ms < 2.0;
    std::printf("%-10s %14.0f %10.3f %10.3f   %s: %s\n", ws ? "WebSocket" : "long-poll", f.per_second, f.p50_ms, f.p99_ms,
                ws ? "p50 < 0.2 ms, >= 5000/s" : "p50 < 2 ms", met ? "met" : "NOT met");
    std::fflush(stdout);
    addin.stop_with(SIGTERM, std::chrono::seconds(5));
  }
  bridge.stop_ws();
  http.stop();
  return 0;
}
