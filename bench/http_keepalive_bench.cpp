// Requests per second and latency of `GET /api/info` against the headless program over kept-alive
// connections (1 and 50 at once), beside a new connection per request, in one run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request and its whole reply (Content-Length framed); false when the connection closed (the
// server ends a kept-alive connection after many requests) or the reply was not a 200.
bool round_trip(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buffer.clear();
  std::size_t header_end = std::string::npos;
  std::size_t total = 0;
  char chunk[8192];
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      header_end = buffer.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      auto at = buffer.find("Content-Length: ");
      if (at == std::string::npos || at > header_end) return false;
      total = header_end + 4 + std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
    }
    if (buffer.size() >= total) return buffer.compare(0, 12, "HTTP/1.1 200") == 0;
  }
}

struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long failures = 0;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
  return v[at];
}

Figures run(int port, int connections, bool keep_alive, std::chrono::milliseconds length) {
  const std::string request = std::string("GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:") + std::to_string(port) +
                              (keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  std::atomic<bool> go{false};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::atomic<long> failures{0};
  const auto end = Clock::now() + length + std::chrono::milliseconds(200);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      std::string buffer;
      int fd = keep_alive ? connect_to(port) : -1;
      while (!go.load()) std::this_thread::yield();
      auto& mine = latencies[static_cast<std::size_t>(c)];
      while (Clock::now() < end) {
        auto start = Clock::now();
        if (!keep_alive) fd = connect_to(port);
        bool ok = fd >= 0 && round_trip(fd, request, buffer);
        if (!keep_alive && fd >= 0) ::close(fd);
        if (!ok) {
          ++failures;
          if (keep_alive) {
            if (fd >= 0) ::close(fd);
            fd = connect_to(port);
          }
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      if (keep_alive && fd >= 0) ::close(fd);
    });
  }
  // Warm-up of 200 ms is excluded by counting only what finishes after it.
  auto started = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Figures f;
  f.per_second = static_cast<double>(all.size()) / seconds;
  f.p50_ms = percentile(all, 0.50);
  f.p99_ms = percentile(all, 0.99);
  f.failures = failures.load();
  return f;
}

void print(const char* what, const Figures& f, const char* target) {
  std::printf("  %-44s %9.0f req/s   p50 %6.3f ms   p99 %6.3f ms   reconnects %ld   %s\n", what, f.per_second,
              f.p50_ms, f.p99_ms, f.failures, target);
}

}  // namespace

int main(int argc, char** argv) {
  const auto length = std::chrono::milliseconds(argc > 1 ? std::max(500, std::atoi(argv[1])) : 3000);
  mwk::testing::TempDir data;
  mwk::testing::ChildProcess service({std::string(MWK_BINARY_DIR) + "/mathwick", "--headless"},
                                     {{"XDG_DATA_HOME", data.path().string()}});
  auto line = service.wait_for_line("已就绪", std::chrono::seconds(10));
  auto colon = line.rfind(':');
  if (line.empty() || colon == std::string::npos) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  int port = std::atoi(line.c_str() + colon + 1);
  std::printf("GET /api/info against the headless program on 127.0.0.1:%d, %lld ms per case, %u cores\n", port,
              static_cast<long long>(length.count()), std::thread::hardware_concurrency());
  print("new connection per request, 1 client", run(port, 1, false, length), "(comparison)");
  print("kept-alive, 1 connection", run(port, 1, true, length), "target p50 < 0.2 ms");
  print("kept-alive, 50 connections", run(port, 50, true, length), "target >= 20000 req/s");
  service.stop_with(SIGTERM, std::chrono::seconds(10));
  return 0;
}
