// Document model bench: the built service with the real add-in in Node driving the simulated
// writer holding a 100-page document, over the WebSocket and over HTTP long-poll, in one run.
// Prints beside the targets: the model poll of an unchanged document (answered 304) p50 and p99,
// and a full model build (forced: the whole XML fetched and parsed, positions and layout of
// every paragraph fetched) p50 and p99.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/timing.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using json = nlohmann::json;
using mwk::bench::Clock;
using mwk::bench::ms_since;
using mwk::bench::Spread;
using mwk::bench::spread;
using mwk::bench::timed;

constexpr int POLLS = 1000;
constexpr int BUILDS = 20;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

int run() {
  mwk::testing::TempDir data;
  mwk::testing::TempDir home;
  std::string program = std::string(MWK_BINARY_DIR) + "/mathwick";
  mwk::testing::ChildProcess service({program, "--headless"},
                                     {{"XDG_DATA_HOME", data.path().string()}, {"HOME", home.path().string()}});
  auto ready = service.wait_for_line("已就绪", std::chrono::seconds(15));
  auto at = ready.find("127.0.0.1:");
  if (at == std::string::npos) fail("the service did not start");
  int port = std::atoi(ready.c_str() + at + 10);
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("Document model bench: built service, real add-in in Node, simulated writer (load average %.1f on %u cores)\n",
              load[0], std::thread::hardware_concurrency());
  std::printf("%-10s %-52s %9s %9s   %s\n", "path", "measure", "p50 ms", "p99 ms", "target");

  for (const char* mode : {"ws", "poll"}) {
    mwk::testing::ChildProcess addin(
        {"/usr/bin/env", "node", std::string(MWK_SOURCE_ROOT) + "/tests/js/bench_doc_addin.js", base, mode}, {});
    auto loaded = addin.wait_for_line("add-in loaded", std::chrono::seconds(60));
    if (loaded.empty()) fail("the add-in did not load");
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    std::string revision;
    std::size_t paragraphs = 0;
    for (int i = 0; i < 1000 && revision.empty(); ++i) {
      auto reply = client.Get("/api/doc/model");
      if (reply && reply->status == 200) {
        auto model = json::parse(reply->body);
        if (!model.value("stale", false)) {
          revision = model["revision"].get<std::string>();
          paragraphs = model["blocks"].size();
        }
      }
      if (revision.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (revision.empty()) fail(std::string("no document model over ") + mode);
    // The first quiet poll after the first build may refresh reused positions once.
    client.Get("/api/doc/model?revision=" + revision);
    const char* label = std::string(mode) == "ws" ? "WebSocket" : "long-poll";
    auto row = [&](const std::string& what, Spread s, double target) {
      std::printf("%-10s %-52s %9.3f %9.3f   p50 < %g ms: %s\n", label, what.c_str(), s.p50, s.p99, target,
                  s.p50 < target ? "met" : "NOT met");
      std::fflush(stdout);
    };

    const std::string poll = "/api/doc/model?revision=" + revision;
    auto polls = timed(POLLS, [&] {
      auto reply = client.Get(poll);
      if (!reply || reply->status != 304) fail("an unchanged document did not answer 304");
    });
    row("model poll, unchanged document (304)", spread(polls), 2.0);

    auto builds = timed(BUILDS, [&] {
      auto reply = client.Get("/api/doc/model?force=1");
      if (!reply || reply->status != 200) fail("a forced build failed");
    });
    row("full model build, " + std::to_string(paragraphs) + " paragraphs, " +
            loaded.substr(loaded.find('(') + 1, loaded.find(')') - loaded.find('(') - 1),
        spread(builds), 200.0);
  }
  return 0;
}

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "doc_model_bench: %s\n", e.what());
    return 1;
  }
}
