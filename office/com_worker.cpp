/*
 * Runs closures one at a time on a single worker thread and lets each caller wait for its own with
 * a timeout. run_and_wait puts a Task on the current Generation's Queue under start_lock_, then
 * blocks on that task's condition variable. loop skips abandoned or overdue tasks, runs the rest,
 * and publishes running_, started_at_ and deadline_at_ for health and wedge_check. A timed-out
 * caller may trigger wedge_check, which retires the Generation, runs the reset callbacks and
 * starts a fresh thread on a new queue. stop closes the worker with null end markers, and the
 * destructor relies on it before waiting for retired threads.
 */
#include "office/com_worker.h"

#include <chrono>
#include <cmath>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/threads.h"

namespace mwk::office {

const char* const WEDGED_MESSAGE =
    "WPS 有一个后台进程失去响应，程序已经重建了连接，请再试一次。反复出现的话，在任务管理器里结束多余的 wps.exe / wpp.exe";

// Truncates toward zero, so a 15.9 second timeout reads as 15.
std::string timeout_message(double timeout_seconds) {
  long whole = static_cast<long>(std::trunc(timeout_seconds));
  return "WPS 没有在 " + std::to_string(whole) + " 秒内响应（它可能弹了对话框），这次操作已取消";
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {
auto logger() { return log::get("mwk.com"); }

// Used by health(): 12.34 becomes 12.3 and 12.36 becomes 12.4.
double round_tenth(double v) { return std::round(v * 10.0) / 10.0; }
}  // namespace

// Shared by the waiting caller and the worker, so either side may outlive the other; the caller
// reads done and error only after seeing done under mutex.
struct ComWorker::Task {
  std::string name;
  std::function<void()> body;
  double deadline = 0.0;
  std::atomic<bool> abandoned{false};
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::exception_ptr error;

  // Setting done under the mutex keeps a caller inside wait_for from missing the wake-up between
  // testing its predicate and sleeping.
  void complete() {
    std::lock_guard lock(mutex);
    done = true;
    done_signal.notify_all();
  }
};

// First-in first-out; a null entry is the end marker.
struct ComWorker::Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Task>> entries;

  void put(std::shared_ptr<Task> task) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(task));
    changed.notify_one();
  }
  std::shared_ptr<Task> take() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !entries.empty(); });
    auto task = std::move(entries.front());
    entries.pop_front();
    return task;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return entries.size();
  }
};

// One worker thread with its own queue.
struct ComWorker::Generation {
  // Compared with generation_ so a thread can tell whether it is still the current one after a
  // respawn.
  long number = 0;
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool alive = false;
  bool ended = false;
};

ComWorker::ComWorker(MonotonicClock clock, ApartmentHooks hooks)
    : clock_(std::move(clock)), hooks_(std::move(hooks)), current_(std::make_shared<Generation>()) {}

ComWorker::~ComWorker() {
  // Threads still refer to this object: end them (a thread stuck in a task is waited for briefly).
  stop();
  std::vector<std::shared_ptr<Generation>> all;
  {
    std::lock_guard lock(start_lock_);
    all = retired_;
  }
  for (auto& generation : all) {
    std::unique_lock lock(generation->mutex);
    generation->ended_signal.wait_for(lock, std::chrono::seconds(2), [&] { return !generation->alive; });
  }
}

void ComWorker::start() {
  std::lock_guard lock(start_lock_);
  if (closed_) return;
  auto generation = current_;
  {
    std::lock_guard g(generation->mutex);
    // Marking alive before the thread exists means a second start for the same generation returns
    // instead of spawning a duplicate thread.
    if (generation->alive) return;
    generation->alive = true;
    generation->ended = false;
  }
  // The lambda holds its own shared_ptr, so a retired Generation lives as long as its thread; it
  // also captures this, which is why the destructor ends threads first.
  start_daemon_thread(WORKER_THREAD_NAME, [this, generation] { loop(generation); });
}

void ComWorker::loop(std::shared_ptr<Generation> generation) {
  hooks_.enter();
  for (;;) {
    auto task = generation->queue->take();
    if (!task) break;
    // A skipped task is completed with abandoned set, so run_and_wait reports a timeout. Example:
    // timeout 15, queued at t=100, reached at t=116, so it is skipped.
    if (task->abandoned.load() || clock_() > task->deadline) {
      logger()->debug("跳过已放弃的 COM 任务 {}", task->name);
      task->abandoned = true;
      task->complete();
      continue;
    }
    // Only the current generation publishes state, so a retired thread that resumes cannot
    // overwrite the fresh thread's fields.
    bool current = generation->number == generation_.load();
    if (current) {
      started_at_ = clock_();
      deadline_at_ = task->deadline;
      running_ = true;
    }
    try {
      task->body();
    } catch (const std::exception& e) {
      task->error = std::current_exception();
      logger()->debug("COM 任务 {} 抛出 {}", task->name, failure_type_name(e));
    } catch (...) {
      task->error = std::current_exception();
      logger()->debug("COM 任务 {} 抛出 {}", task->name, "unknown");
    }
    // Idle before the caller wakes, so a try_call right after a call does not see "busy".
    if (generation->number == generation_.load()) {
      running_ = false;
      started_at_ = 0.0;
      deadline_at_ = 0.0;
    } else {
      logger()->warn("第 {} 代 COM 线程在 {} 之后恢复了，但已判废，就地停住", generation->number, task->name);
    }
    task->complete();
  }
  // Swallowing a tear-down failure guarantees the generation is still marked ended and its waiters
  // woken.
  try {
    hooks_.leave();
  } catch (...) {
  }
  std::lock_guard lock(generation->mutex);
  generation->alive = false;
  generation->ended = true;
  generation->ended_signal.notify_all();
}

void ComWorker::run_and_wait(const std::string& name, std::function<void()> body, double timeout) {
  start();
  auto task = std::make_shared<Task>();
  task->name = name;
  task->body = std::move(body);
  // The deadline is fixed at queuing time, so time spent waiting in the queue counts against it.
  task->deadline = clock_() + timeout;

  std::shared_ptr<Generation> generation;
  {
    // Queued under the same lock stop() closes with: a task lands before the end marker or not at all.
    std::lock_guard lock(start_lock_);
    if (closed_) throw NotReady("Mathwick 正在退出，不再调用 WPS", "", "shutting_down");
    generation = current_;
    generation->queue->put(task);
  }
  // Records which generation took the task, so wedge_check can tell whether another caller has
  // already replaced it.
  long noted = generation->number;

  bool finished;
  {
    std::unique_lock lock(task->mutex);
    // A negative timeout waits zero. wait_for returns the predicate, so a task finishing just as
    // time runs out still counts as finished.
    finished = task->done_signal.wait_for(lock, std::chrono::duration<double>(std::max(timeout, 0.0)),
                                          [&] { return task->done; });
  }
  if (!finished) {
    // Keeps the worker from starting the task if it has not reached it yet; a task already running
    // is not interrupted.
    task->abandoned = true;
    bool wedged = wedge_check(noted);
    throw WorkerTimeout(wedged ? std::string(WEDGED_MESSAGE) : timeout_message(timeout));
  }
  if (task->error) std::rethrow_exception(task->error);
  // Skipped because its deadline passed just as it was taken: the caller is owed the timeout.
  if (task->abandoned.load()) throw WorkerTimeout(timeout_message(timeout));
}

// Returns true at once when the caller's generation was already replaced. Otherwise it respawns
// only when the running task is at least WEDGE_GRACE past its deadline: with a deadline of 120 and
// now at 150, 30 is not below 30, so it respawns. Within RESPAWN_COOLDOWN of an earlier respawn it
// reports stuck without replacing again.
bool ComWorker::wedge_check(long generation) {
  std::shared_ptr<Generation> fresh;
  {
    std::lock_guard lock(start_lock_);
    if (generation != generation_.load()) return true;
    if (closed_) return false;
    double now = clock_();
    double deadline = deadline_at_.load();
    if (!running_.load() || deadline == 0.0 || now - deadline < WEDGE_GRACE) return false;
    if (wedged_.load() > 0 && now - last_respawn_ < RESPAWN_COOLDOWN) return true;
    logger()->error("COM 线程已经被卡住 {:.0f} 秒（第 {} 代），另起一条线程接管", now - started_at_.load(),
                    generation_.load());
    retired_.push_back(current_);
    fresh = std::make_shared<Generation>();
    fresh->number = generation_.load() + 1;
    current_ = fresh;
    generation_ = fresh->number;
    ++wedged_;
    last_respawn_ = now;
    running_ = false;
    started_at_ = 0.0;
    deadline_at_ = 0.0;
  }
  // Callbacks run on a copy and outside start_lock_, so one may register another reset or query
  // the worker; a throwing callback is logged and the rest still run.
  std::vector<std::pair<std::string, std::function<void()>>> snapshot;
  {
    std::lock_guard lock(reset_lock_);
    snapshot = resets_;
  }
  for (auto& [key, callback] : snapshot) {
    try {
      callback();
    } catch (const std::exception& e) {
      logger()->warn("丢弃 COM 缓存时 {} 抛错，忽略：{}: {}", key, failure_type_name(e), e.what());
    } catch (...) {
      logger()->warn("丢弃 COM 缓存时 {} 抛错，忽略", key);
    }
  }
  start();
  return true;
}

bool ComWorker::busy() const { return pending() > 0 || running_.load(); }

std::size_t ComWorker::pending() const {
  std::shared_ptr<Generation> generation;
  {
    std::lock_guard lock(start_lock_);
    generation = current_;
  }
  return generation->queue->size();
}

// Both durations read 0 while nothing runs. Example: started 100, deadline 115, now 112.34 gives
// running 12.3 and overdue 0 (clamped).
nlohmann::json ComWorker::health() const {
  double now = clock_();
  double started = started_at_.load();
  double deadline = deadline_at_.load();
  double running_seconds = started == 0.0 ? 0.0 : round_tenth(now - started);
  double overdue_seconds = deadline == 0.0 ? 0.0 : round_tenth(std::max(0.0, now - deadline));
  return {{"busy", busy()},
          {"pending", pending()},
          {"running_seconds", running_seconds},
          {"overdue_seconds", overdue_seconds},
          {"generation", generation_.load()},
          {"wedged", wedged_.load()}};
}

void ComWorker::stop(double join_seconds) {
  std::shared_ptr<Generation> generation;
  {
    std::lock_guard lock(start_lock_);
    // Closing under the lock run_and_wait queues under means no task can land behind the end
    // marker.
    closed_ = true;
    generation = current_;
    bool alive;
    {
      std::lock_guard g(generation->mutex);
      alive = generation->alive;
    }
    // Only a live thread's queue gets the marker; retired queues always get one, whether or not
    // their thread can still take it.
    if (alive) generation->queue->put(nullptr);
    for (auto& old : retired_) old->queue->put(nullptr);
  }
  std::unique_lock lock(generation->mutex);
  generation->ended_signal.wait_for(lock, std::chrono::duration<double>(join_seconds),
                                    [&] { return !generation->alive; });
}

void ComWorker::register_reset(const std::string& key, std::function<void()> callback) {
  std::lock_guard lock(reset_lock_);
  for (const auto& entry : resets_) {
    // The first registration of a key wins; a later callback under the same key is discarded.
    if (entry.first == key) return;
  }
  resets_.emplace_back(key, std::move(callback));
}

}  // namespace mwk::office
