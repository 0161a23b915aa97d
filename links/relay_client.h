// The computer's side of the cloud relay. When the tablet and the computer are on different
// networks they meet in a room of a relay server; the relay never connects to the computer.
// Instead this client long-polls the room for tasks the tablet left there, replays each one to the
// local service over the loopback address (so it takes the same path as a request over the local
// network or USB) and posts the service's JSON reply back for the tablet to collect.
//
// The address comes from the `relay_url` setting and is read again at every step, so a changed or
// cleared address takes effect by itself. The room is only ever logged masked; the computer key
// travels in a header and is never logged. Nothing that goes wrong escapes the client's thread:
// every failure becomes a status text, a log line and a retry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/http_client.h"
#include "links/relay_status.h"
#include "links/relay_url.h"

namespace mwk::links {

inline constexpr const char* PC_KEY_HEADER = "X-MWK-PC-Key";

inline constexpr std::chrono::seconds RELAY_CONNECT_TIMEOUT{10};
inline constexpr std::chrono::seconds POLL_READ_TIMEOUT{35};
inline constexpr std::chrono::seconds RESULT_READ_TIMEOUT{20};
inline constexpr double BACKOFF_MIN = 5;
inline constexpr double BACKOFF_MAX = 60;
inline constexpr double IDLE_SECONDS = 0.2;
inline constexpr double NO_URL_SECONDS = 5;
inline constexpr double READY_POLL_SECONDS = 0.5;

// How long a replayed task may take on the local service, by task type.
std::chrono::seconds local_timeout(const std::string& task_type);

// The base of the wait after `failures` failures in a row (at least 1): 5, 10, 20, 40, 60, 60 ...
// seconds, multiplied by `random_factor` (drawn from 0.8-1.2 by the client).
double retry_wait(int failures, double random_factor);

class RelayClient {
 public:
  struct Options {
    // The configured address; may throw (logged, counts as no address).
    std::function<std::string()> relay_url;
    // Admits "http://" relays on this computer. Tests only: a normal start never sets it.
    bool allow_loopback_http = false;
    // The factor applied to each retry wait; uniform in 0.8-1.2 unless a test pins it.
    std::function<double()> random_factor;
  };

  RelayClient(RelayStatusBoard& board, Options options);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Starts the thread `MathwickRelay` unless it runs already. `port` is the local service's; the
  // thread waits for `ready` (called every 0.5 s until true) before its first poll.
  void start(int port, std::function<bool()> ready = nullptr);
  // Stops the thread and waits up to `join_timeout` seconds; true when it ended in time. A poll in
  // flight is abandoned within about a second.
  bool stop(double join_timeout = 2.0);

  RelayStatus status() const { return board_.snapshot(); }

  // One step of the loop: the pause in seconds before the next one. Public for tests, which call
  // it on a client that was never started after `set_port`.
  double step();
  void set_port(int port) { port_ = port; }
  // Replays one task to the local service and returns the result object for the relay.
  nlohmann::json run_task(const nlohmann::json& task);

 private:
  struct PollReply {
    std::optional<nlohmann::json> task;
  };

  PollReply poll(const RelayTarget& target);
  void post_result(const RelayTarget& target, const std::string& id, const nlohmann::json& result);
  double fail_step(const std::string& reason, const std::string& room_masked);
  std::string configured_url();
  bool address_changed_or_stopping(const std::string& polled_url);
  nlohmann::json replay(const std::string& type, const nlohmann::json& task);
  void loop(std::function<bool()> ready);
  bool stopping() const { return stop_requested_.load(); }
  // Sleeps up to `seconds`, waking early when stopped.
  void pause(double seconds);

  RelayStatusBoard& board_;
  Options options_;
  HttpClient relay_http_{HttpClient::Proxy::from_environment};
  HttpClient local_http_{HttpClient::Proxy::ignore};
  std::atomic<int> port_{0};

  // Loop state, touched only by the loop's thread (or a test calling step()).
  int failures_ = 0;
  bool invalid_logged_ = false;
  std::string remembered_public_url_;

  std::mutex run_lock_;  // start and stop
  std::mutex wake_lock_;
  std::condition_variable wake_;
  std::atomic<bool> stop_requested_{false};
  std::shared_ptr<std::atomic<bool>> finished_;
  std::thread thread_;
};

}  // namespace mwk::links
