// The add-in channel: the WPS add-in (one instance per WPS program, "powerpoint" and "word")
// executes the service's object-model operations and answers them, over a WebSocket on 127.0.0.1
// or, when that does not open, over HTTP long-polls on the service's own port.
//
// Callers may rely on:
//  - `run` sends one batch to the app's current add-in instance and returns the decoded values in
//    order; every failure (no reply in time, an add-in error, a reloaded add-in, a short reply) is
//    HostCallError with E_FAIL and a Chinese text, so it is handled like a failed COM call.
//  - A new instance identifier voids every handle of the old one at once: batches still queued for
//    the old instance fail immediately, proxies of it fail when used and release nothing, and the
//    old instance's connections still waiting for work answer at once and take nothing.
//  - A batch whose caller ran out of time before the add-in took it is dropped, never run later;
//    one the add-in took already cannot be recalled, and the failure's hint says so.
//  - The routes refuse every caller that is not on the loopback address (403).
//  - `application` raises NotReady (code "no_pres"/"no_word") when the add-in is not connected.
// `run` is meant for the office-call worker; all other members may be used from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wps_bridge/host_object.h"
#include "office/com_worker.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace mwk::service {
class HttpService;
}

namespace mwk::wps_bridge {

inline constexpr double POLL_HOLD = 25.0;
inline constexpr double CONNECTED_GRACE = 4.0;
inline constexpr double DEFAULT_TIMEOUT = 15.0;
inline constexpr double HELLO_WAIT = 10.0;
inline constexpr double WS_IDLE_TICK = 1.0;
inline constexpr std::size_t WS_MAX_MESSAGE = 67108864;
inline constexpr long E_FAIL_HRESULT = -2147467259;

// True when `origin` is the service's own page origin: http, host 127.0.0.1 or localhost, `http_port`.
bool is_own_page_origin(const std::string& origin, int http_port);

class WebSocketServer;

class Bridge {
 public:
  // One app's attached add-in and its outgoing work.
  struct Instance {
    std::string app;
    std::optional<std::string> inst;  // under the bridge lock
    std::deque<nlohmann::json> queue;  // under the bridge lock
    std::atomic<std::size_t> queue_size{0};  // mirrors queue.size() for lock-free peeking
    std::condition_variable work_ready;
    std::vector<std::int64_t> release_list;  // under the bridge lock
    std::atomic<int> waiting{0};
    std::atomic<double> last_seen{0.0};
    // Instances this one replaced, newest last (a few): while the current one is alive, they do
    // not take the app back (a second window of the same program would otherwise swap the
    // instance on every poll and void the other's work).
    std::deque<std::string> replaced;  // under the bridge lock
  };

  explicit Bridge(std::filesystem::path addin_dir, office::MonotonicClock clock = office::steady_seconds);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Adds /wpsbridge/addin/<file>, /hello, /next, /result, /status, /event and /bye to the service.
  void register_routes(service::HttpService& http);

  // Starts the WebSocket server for the service on `http_port`; its port, or 0 when it cannot run.
  int start_ws(int http_port);
  // Ends the WebSocket server and its connections (tests; the program keeps it to the end).
  void stop_ws();
  // At shutdown: held long-polls answer at once (204) and new ones do not wait, so the HTTP
  // service can stop without waiting out POLL_HOLD.
  void release_waiters();
  int ws_port() const { return ws_port_.load(); }

  // Handle 0 of the attached instance of `app`.
  HostValue application(const std::string& app);
  bool connected(const std::string& app);
  // {app: {connected, inst}} for every app seen so far.
  nlohmann::json status();
  // Runs `callback` on a thread "wpsbridge-attach-<app>" every time an instance attaches.
  void on_attach(const std::string& app, std::function<void()> callback);
  // Calls `listener` (on the request thread, quickly) with every report the current instance of
  // `app` sends by itself (POST /wpsbridge/event); reports of any other instance are dropped.
  void on_report(const std::string& app, std::function<void(const nlohmann::json&)> listener);

  std::vector<HostValue> run(const std::string& app, const std::string& inst, const nlohmann::json& ops,
                             double timeout = DEFAULT_TIMEOUT);
  // How long a proxy's member read, assignment or call waits for its reply (DEFAULT_TIMEOUT;
  // tests shorten it).
  double call_timeout() const { return call_timeout_.load(); }
  void set_call_timeout(double seconds) { call_timeout_ = seconds; }
  HostValue one(const std::string& app, const std::string& inst, const nlohmann::json& op,
                double timeout = DEFAULT_TIMEOUT);

  // Queues a handle for the next batch's `rel` when it belongs to the current instance.
  void release(const std::string& app, const std::string& inst, std::int64_t handle);

  // Batches waiting to be taken for `app` (diagnostics and tests).
  std::size_t queued(const std::string& app);

  // A reply from either path.
  void deliver(const nlohmann::json& reply);

  // The connection side, shared by the long-poll routes and the WebSocket loop.
  std::shared_ptr<Instance> attach(const std::string& app, const std::string& inst);
  // The page of `inst` went away: the app has no instance until the next attach, so a waiting
  // second window takes over at once instead of after the gone page's held poll runs out.
  void detach(const std::string& app, const std::string& inst);
  // The next batch for connection `inst`, waiting at most `wait_seconds`; nothing (at once) when
  // `inst` is no longer the app's current instance, so a reloaded page's connection that is still
  // open never takes the new instance's work.
  std::optional<nlohmann::json> take_batch(Instance& record, const std::string& inst, double wait_seconds);
  // Hands back a batch a connection took but could not send; dropped when its caller gave up.
  void put_back(Instance& record, nlohmann::json batch);
  bool is_current(Instance& record, const std::string& inst);
  void touch(Instance& record) { record.last_seen = clock_(); }

  // Route handlers (public so they can be driven with hand-made requests).
  void handle_addin_file(const httplib::Request& request, httplib::Response& response);
  void handle_hello(const httplib::Request& request, httplib::Response& response);
  void handle_next(const httplib::Request& request, httplib::Response& response);
  void handle_result(const httplib::Request& request, httplib::Response& response);
  void handle_status(const httplib::Request& request, httplib::Response& response);
  void handle_event(const httplib::Request& request, httplib::Response& response);
  void handle_bye(const httplib::Request& request, httplib::Response& response);

  // How long a long-poll is held without work (POLL_HOLD; tests shorten it).
  void set_poll_hold(double seconds) { poll_hold_ = seconds; }

 private:
  std::shared_ptr<Instance> record(const std::string& app);
  void fail(std::int64_t id, const std::string& text);
  void long_poll(const std::string& app, const std::string& inst, httplib::Response& response);
  HostValue decode(const nlohmann::json& value, const std::string& app, const std::string& inst);

  struct Slot {
    std::string inst;
    std::optional<nlohmann::json> results;
    std::atomic<bool> ready{false};
    std::condition_variable signal;
  };

  std::filesystem::path addin_dir_;
  office::MonotonicClock clock_;
  std::atomic<double> poll_hold_{POLL_HOLD};
  std::atomic<bool> releasing_{false};

  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Instance>> instances_;
  std::map<std::int64_t, std::shared_ptr<Slot>> pending_;
  std::int64_t next_id_ = 1;
  std::map<std::string, std::vector<std::function<void()>>> attach_callbacks_;
  std::map<std::string, std::vector<std::function<void(const nlohmann::json&)>>> report_listeners_;

  std::atomic<int> ws_port_{0};
  std::atomic<double> call_timeout_{DEFAULT_TIMEOUT};
  std::shared_ptr<WebSocketServer> ws_server_;
};

}  // namespace mwk::wps_bridge
