// Headless start: time from exec to the ready line, and the resident memory once idle.
// Each run uses a fresh, empty data folder. Prints the median of the runs beside the targets.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::string program = std::string(MWK_BINARY_DIR) + "/mathwick";
  std::vector<double> ready_ms;
  std::vector<double> rss_mib;
  for (int i = 0; i < runs; ++i) {
    mwk::testing::TempDir data;
    auto start = std::chrono::steady_clock::now();
    mwk::testing::ChildProcess service({program, "--headless"}, {{"XDG_DATA_HOME", data.path().string()}});
    auto line = service.wait_for_line("已就绪", std::chrono::seconds(10));
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (line.empty()) {
      std::fprintf(stderr, "run %d: no ready line\n", i);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ready_ms.push_back(elapsed);
    rss_mib.push_back(resident_kib(service.pid()) / 1024.0);
    service.stop_with(SIGTERM, std::chrono::seconds(10));
  }
  std::printf("headless start, %d runs, fresh data folder each\n", runs);
  std::printf("  exec -> ready line: median %.1f ms (min %.1f, max %.1f)   target < 100 ms\n", median(ready_ms),
              *std::min_element(ready_ms.begin(), ready_ms.end()), *std::max_element(ready_ms.begin(), ready_ms.end()));
  std::printf("  idle resident memory: median %.1f MiB                      target < 20 MB\n", median(rss_mib));
  return 0;
}
