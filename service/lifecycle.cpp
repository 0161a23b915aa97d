#include "service/lifecycle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "foundation/log.h"

namespace mwk::service {
namespace {

int bind_probe(const char* host, int port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (reuse) {
    // The HTTP server's socket takes SO_REUSEPORT; a closed connection of the previous run left
    // in TIME_WAIT then blocks a probe that sets SO_REUSEADDR alone.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#ifdef SO_REUSEPORT
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
#endif
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool usable_port(const nlohmann::json& value, int& port) {
  if (!value.is_number_integer()) return false;
  auto n = value.get<long long>();
  if (n <= 1024 || n >= 65536) return false;
  port = static_cast<int>(n);
  return true;
}

// Whether a program accepts connections on the loopback port (the shared-port probe above would
// not see a listener that also took SO_REUSEPORT).
bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

bool port_is_free(int port) {
  if (accepting(port)) return false;
  int fd = bind_probe("0.0.0.0", port, true);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int system_chosen_port() {
  int fd = bind_probe("127.0.0.1", 0, false);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int port = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? ntohs(addr.sin_port) : 0;
  ::close(fd);
  return port;
}

int preferred_port(const nlohmann::json& last_port, const PortProbe& is_free) {
  int port = 0;
  if (usable_port(last_port, port) && is_free(port)) return port;
  if (is_free(MAC_DEFAULT_PORT)) return MAC_DEFAULT_PORT;
  return 0;
}

void wait_for_last_port(const nlohmann::json& last_port, const PortProbe& is_free, std::chrono::milliseconds limit) {
  if (!last_port.is_number_integer() || last_port.get<long long>() == 0) return;
  int port = 0;
  if (!usable_port(last_port, port)) return;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!is_free(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void remember_port(Config& config, int port) {
  try {
    auto stored = config.load()["last_port"];
    if (stored.is_number_integer() && stored.get<long long>() == port) return;
    config.save({{"last_port", port}});
  } catch (const std::exception& e) {
    log::get("mwk.app")->warn("没能记住本次端口 {}（下次重启后平板可能要重新扫码）", port);
  }
}

int start_server(HttpService& http, Config& config, const PortProbe& is_free, const std::function<int()>& system_port) {
  int preferred = preferred_port(config.load()["last_port"], is_free);
  std::string last_failure = "没有可用的端口";
  for (int attempt = 1; attempt <= 6; ++attempt) {
    int port = attempt == 1 && preferred != 0 ? preferred : system_port();
    if (port <= 0) continue;
    auto failure = http.bind(port);
    if (failure) {
      last_failure = *failure;
      continue;
    }
    remember_port(config, port);
    http.start();
    return port;
  }
  throw std::runtime_error("无法监听本机端口（" + last_failure + "）");
}

bool wait_ready(int port, double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  client.set_read_timeout(1);
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = client.Get("/api/info");
    if (reply && reply->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(reply ? 100 : 100));
  }
  return false;
}

WindowGeometry window_geometry(const std::string& mode, int sw, int sh) {
  int w = 600;
  int h = 720;
  if (mode == "large") {
    w = static_cast<int>(std::nearbyint(sw * 0.62));  // the default rounding mode goes to even
    w = std::clamp(w, 960, 1760);
    h = w * 9 / 16;
    if (h > sh * 0.9) {
      h = static_cast<int>(sh * 0.9);
      w = h * 16 / 9;
    }
  }
  int x = std::max((sw - w) / 2, 0);
  int y = std::max((sh - h) / 2 - 20, 0);
  return {w, h, x, y};
}

void run_shutdown(const std::vector<ShutdownStep>& steps) {
  for (const auto& step : steps) {
    try {
      if (step.run) step.run();
    } catch (const std::exception& e) {
      log::get("mwk.app")->warn(fmt::runtime(step.failure_message), step.name);
      log::get("mwk.app")->debug("{}: {}", step.name, e.what());
    }
  }
}

}  // namespace mwk::service
