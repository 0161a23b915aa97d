// A throw-away redis-server for tests: loopback only, a free port, its files in a temporary
// folder, nothing saved. Fails loudly when redis-server is missing.
#pragma once

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace mwk::testing {

// Binding to loopback with port 0 lets the kernel pick a free port, which is read back; the socket
// is then closed so redis-server can bind that port.
inline int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

class RedisServer {
 public:
  // Starts redis-server with saving and the append-only file off and its files in the temporary
  // folder, then pings every 20 ms for up to 10 seconds.
  RedisServer() : port_(free_loopback_port()) {
    const std::string program = "/usr/bin/redis-server";
    // Checked before spawning so a missing install gives a clear message instead of a start
    // timeout.
    if (access(program.c_str(), X_OK) != 0) throw std::runtime_error("redis-server is missing: run scripts/setup.sh");
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{program, "--port", std::to_string(port_), "--bind", "127.0.0.1", "--dir",
                                 dir_.path().string(), "--save", "", "--appendonly", "no", "--logfile",
                                 (dir_ / "redis.log").string(), "--daemonize", "no"},
        std::map<std::string, std::string>{});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ping()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("redis-server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  int port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  // Clears every key between tests; the outcome is not checked.
  void flush() { run("FLUSHALL"); }

 private:
  bool ping() { return run("PING"); }
  // Each command opens its own connection with a 1 s timeout. A failed connect, a missing reply or
  // an error reply all give false, which is how ping reports a server still starting.
  bool run(const char* command) {
    timeval tv{1, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
    if (!c || c->err) {
      if (c) redisFree(c);
      return false;
    }
    auto* reply = static_cast<redisReply*>(redisCommand(c, command));
    bool ok = reply && reply->type != REDIS_REPLY_ERROR;
    if (reply) freeReplyObject(reply);
    redisFree(c);
    return ok;
  }

  // Members are destroyed in reverse order, so process_ goes before dir_.
  TempDir dir_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace mwk::testing
