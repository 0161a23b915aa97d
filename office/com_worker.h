// The office-call worker: every object-model call runs on one dedicated thread ("com-worker"),
// one task after another, because host objects may only be used from the thread that obtained
// them and the office program handles one request at a time.
//
// Callers may rely on:
//  - `call` runs the operation on the worker and returns its value, or raises the operation's own
//    failure unchanged; when the wait runs out it raises DeadlineExceeded with TIMEOUT_MESSAGE (or
//    WEDGED_MESSAGE when the worker was found stuck).
//  - A task whose caller gave up, or whose deadline passed, before the worker reached it is never
//    run: a retried insertion is not performed twice.
//  - A task running WEDGE_GRACE past its own deadline retires its thread ("generation"): the reset
//    callbacks run once each, in registration order, on the detecting thread, and a fresh thread
//    takes all later work. The stuck thread is left behind and ends with the process.
//  - `try_call` never queues behind other work: when the worker is busy it answers "not done" at
//    once, so pollers can serve a cached answer.
// Time comes from an injectable monotonic clock (seconds) so that overrun handling is testable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"

namespace mwk::office {

inline constexpr double WEDGE_GRACE = 30.0;
inline constexpr double RESPAWN_COOLDOWN = 30.0;
inline constexpr double DEFAULT_CALL_TIMEOUT = 120.0;
inline constexpr double DEFAULT_TRY_TIMEOUT = 15.0;
inline constexpr double DEFAULT_STOP_JOIN = 2.0;
inline constexpr const char* WORKER_THREAD_NAME = "com-worker";

// "WPS 没有在 {n} 秒内响应…" with the timeout truncated to whole seconds.
std::string timeout_message(double timeout_seconds);
extern const char* const WEDGED_MESSAGE;

// The timeout failure of the worker (a DeadlineExceeded, so the reply mapping's timeout row).
class WorkerTimeout : public DeadlineExceeded {
 public:
  using DeadlineExceeded::DeadlineExceeded;
};

using MonotonicClock = std::function<double()>;
double steady_seconds();

// Per-thread set-up and tear-down of the calling convention the host needs (the COM apartment on
// Windows; nothing on this build). A tear-down failure is ignored.
struct ApartmentHooks {
  std::function<void()> enter = [] {};
  std::function<void()> leave = [] {};
};

class ComWorker {
 public:
  explicit ComWorker(MonotonicClock clock = steady_seconds, ApartmentHooks hooks = {});
  ~ComWorker();
  ComWorker(const ComWorker&) = delete;
  ComWorker& operator=(const ComWorker&) = delete;

  // Runs `fn` on the worker; `name` labels it in log lines.
  template <class F>
  auto call(const std::string& name, F&& fn, double timeout = DEFAULT_CALL_TIMEOUT) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      run_and_wait(name, [fn = std::forward<F>(fn)]() mutable { fn(); }, timeout);
    } else {
      auto slot = std::make_shared<std::optional<R>>();
      run_and_wait(name, [slot, fn = std::forward<F>(fn)]() mutable { slot->emplace(fn()); }, timeout);
      return std::move(**slot);
    }
  }

  // Like `call`, but answers nothing (std::nullopt) at once when the worker is busy and when the
  // wait runs out. Other failures of `fn` are raised. A void operation yields std::monostate.
  template <class F>
  auto try_call(const std::string& name, F&& fn, double timeout = DEFAULT_TRY_TIMEOUT) {
    using R = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    if (busy()) {
      wedge_check(generation_.load());
      return std::optional<Value>();
    }
    try {
      if constexpr (std::is_void_v<R>) {
        call(name, std::forward<F>(fn), timeout);
        return std::optional<Value>(std::monostate{});
      } else {
        return std::optional<Value>(call(name, std::forward<F>(fn), timeout));
      }
    } catch (const WorkerTimeout&) {
      return std::optional<Value>();
    }
  }

  bool busy() const;
  std::size_t pending() const;
  // {busy, pending, running_seconds, overdue_seconds, generation, wedged}
  nlohmann::json health() const;

  // Starts the current generation's thread unless one is alive or the worker was stopped.
  void start();
  // Queues the end marker on the current queue (when its thread is alive) and on every retired
  // queue, then waits up to `join_seconds` for the current thread to end. Tasks queued before
  // the marker still run; from then on the worker is closed: a call fails at once with
  // NotReady ("shutting_down") and nothing starts a thread again, so no task outlives the
  // objects the shutdown tears down.
  void stop(double join_seconds = DEFAULT_STOP_JOIN);

  // Adds a cache-dropping callback under `key` unless one with that key is there already.
  // Callbacks must not call into the office program nor release the objects they drop.
  void register_reset(const std::string& key, std::function<void()> callback);

  // Whether the caller that used generation `generation` faces a stuck worker; replaces the
  // generation when the running task is WEDGE_GRACE past its deadline.
  bool wedge_check(long generation);

  long generation() const { return generation_.load(); }

 private:
  struct Task;
  struct Queue;
  struct Generation;

  void run_and_wait(const std::string& name, std::function<void()> body, double timeout);
  void loop(std::shared_ptr<Generation> generation);

  MonotonicClock clock_;
  ApartmentHooks hooks_;

  mutable std::mutex start_lock_;
  std::shared_ptr<Generation> current_;  // swapped under start_lock_
  std::vector<std::shared_ptr<Generation>> retired_;
  bool closed_ = false;  // under start_lock_
  std::atomic<long> generation_{0};
  std::atomic<bool> running_{false};
  std::atomic<double> started_at_{0.0};
  std::atomic<double> deadline_at_{0.0};
  std::atomic<long> wedged_{0};
  double last_respawn_ = 0.0;

  std::mutex reset_lock_;
  std::vector<std::pair<std::string, std::function<void()>>> resets_;
};

}  // namespace mwk::office
