#include "office/com_worker.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors.h"

namespace mwk::office {
namespace {

// A clock the test moves by hand; real waits stay short (tens of milliseconds).
struct FakeClock {
  std::atomic<double> now{1000.0};
  MonotonicClock fn() {
    return [this] { return now.load(); };
  }
};

// Holds the worker inside a task until released.
struct Gate {
  std::promise<void> entered_promise, release_promise;
  std::shared_future<void> entered = entered_promise.get_future().share();
  std::shared_future<void> release = release_promise.get_future().share();
  std::function<void()> task() {
    return [this] {
      entered_promise.set_value();
      release.wait();
    };
  }
  void open() { release_promise.set_value(); }
};

TEST(ComWorker, ReturnsValueAndRunsOnTheNamedWorkerThread) {
  ComWorker w;
  auto caller = std::this_thread::get_id();
  auto [value, thread] = w.call("probe", [] { return std::make_pair(42, std::this_thread::get_id()); });
  EXPECT_EQ(value, 42);
  EXPECT_NE(thread, caller);
  char name[32] = {};
  w.call("name", [&] { pthread_getname_np(pthread_self(), name, sizeof name); });
  EXPECT_STREQ(name, "com-worker");
  w.stop();
}

TEST(ComWorker, FailureReachesCallerAsTheSameTypeWithItsFields) {
  ComWorker w;
  try {
    w.call("fails", []() -> int { throw HostCallError(-2147467259, "坏了", "extra", 2); });
    FAIL() << "no failure";
  } catch (const HostCallError& e) {
    EXPECT_EQ(e.hresult(), -2147467259);
    EXPECT_EQ(e.strerror(), "坏了");
    EXPECT_EQ(e.excepinfo(), "extra");
    EXPECT_EQ(e.argerror(), 2);
  }
  EXPECT_THROW(w.call("bad", [] { throw NotReady("没有连上"); }), NotReady);
  w.stop();
}

TEST(ComWorker, TimeoutMessageTruncatesSeconds) {
  struct Case {
    double timeout;
    const char* says;
  };
  for (auto c : std::vector<Case>{{2.5, "没有在 2 秒内"}, {120, "没有在 120 秒内"}, {0.9, "没有在 0 秒内"}}) {
    EXPECT_NE(timeout_message(c.timeout).find(c.says), std::string::npos) << c.timeout;
  }
}

TEST(ComWorker, TaskWhoseCallerTimedOutWhileQueuedIsNeverRun) {
  FakeClock clock;
  ComWorker w(clock.fn());
  Gate gate;
  auto blocker = std::async(std::launch::async, [&] { w.call("blocker", gate.task()); });
  gate.entered.wait();

  std::atomic<bool> ran{false};
  try {
    w.call("late", [&] { ran = true; }, 0.02);
    FAIL() << "no timeout";
  } catch (const WorkerTimeout& e) {
    EXPECT_EQ(std::string(e.what()), timeout_message(0.02));
  }
  // Its deadline has not passed on the worker's clock: only the abandoned flag keeps it from running.
  gate.open();
  blocker.get();
  EXPECT_EQ(w.call("after", [] { return 7; }), 7);
  EXPECT_FALSE(ran.load());
  w.stop();
}

TEST(ComWorker, TryCallWhileBusyAnswersAtOnceAndQueuesNothing) {
  FakeClock clock;
  ComWorker w(clock.fn());
  Gate gate;
  auto blocker = std::async(std::launch::async, [&] { w.call("blocker", gate.task()); });
  gate.entered.wait();
  EXPECT_TRUE(w.busy());
  auto before = w.pending();
  std::atomic<bool> ran{false};
  auto answer = w.try_call("poll", [&] {
    ran = true;
    return 1;
  });
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(w.pending(), before);
  gate.open();
  blocker.get();
  EXPECT_FALSE(ran.load());
  auto idle_answer = w.try_call("poll", [] { return 5; });
  ASSERT_TRUE(idle_answer.has_value());
  EXPECT_EQ(*idle_answer, 5);
  w.stop();
}

TEST(ComWorker, OverrunPastGraceReplacesOnceAndRunsResetsInOrder) {
  struct Case {
    double overdue;
    bool replaced;
  };
  for (auto c : std::vector<Case>{{29.0, false}, {30.0, true}, {45.0, true}}) {
    SCOPED_TRACE(c.overdue);
    FakeClock clock;
    ComWorker w(clock.fn());
    std::vector<std::string> calls;
    w.register_reset("slides", [&] { calls.push_back("slides"); });
    w.register_reset("writer", [&] { calls.push_back("writer"); });
    w.register_reset("slides", [&] { calls.push_back("slides-again"); });
    w.register_reset("mirror", [&] {
      calls.push_back("mirror");
      throw std::runtime_error("broken callback");
    });
    w.register_reset("docview", [&] { calls.push_back("docview"); });

    Gate gate;
    auto stuck = std::async(std::launch::async, [&] {
      try {
        w.call("stuck", gate.task(), 10.0);
      } catch (const WorkerTimeout&) {
      }
    });
    gate.entered.wait();
    EXPECT_EQ(w.health()["running_seconds"], 0.0);
    clock.now = clock.now + 10.0 + c.overdue;
    auto health = w.health();
    EXPECT_EQ(health["overdue_seconds"], c.overdue);
    EXPECT_EQ(health["running_seconds"], 10.0 + c.overdue);

    try {
      w.call("next", [] {}, 0.02);
      FAIL() << "no timeout";
    } catch (const WorkerTimeout& e) {
      EXPECT_EQ(std::string(e.what()), c.replaced ? std::string(WEDGED_MESSAGE) : timeout_message(0.02));
    }
    EXPECT_EQ(w.generation(), c.replaced ? 1 : 0);
    EXPECT_EQ(w.health()["wedged"], c.replaced ? 1 : 0);
    if (c.replaced) {
      EXPECT_EQ(calls, (std::vector<std::string>{"slides", "writer", "mirror", "docview"}));
      // The new generation works while the old thread is still stuck.
      EXPECT_EQ(w.call("fresh", [] { return 3; }), 3);
      EXPECT_FALSE(w.busy());
    } else {
      EXPECT_TRUE(calls.empty());
    }
    gate.open();
    stuck.get();
    w.stop();
  }
}

TEST(ComWorker, SecondGenerationIsReplacedOnlyPastGraceAndOldCallersSeeTheWedge) {
  FakeClock clock;
  ComWorker w(clock.fn());
  int resets = 0;
  w.register_reset("count", [&] { ++resets; });
  Gate first, second;
  auto a = std::async(std::launch::async, [&] {
    try {
      w.call("first", first.task(), 1.0);
    } catch (const WorkerTimeout&) {
    }
  });
  first.entered.wait();
  clock.now = clock.now + 31.0;
  EXPECT_TRUE(w.wedge_check(0));
  EXPECT_EQ(w.generation(), 1);

  auto b = std::async(std::launch::async, [&] {
    try {
      w.call("second", second.task(), 1.0);
    } catch (const WorkerTimeout&) {
    }
  });
  second.entered.wait();
  clock.now = clock.now + 20.0;  // overdue 19 s: not yet
  EXPECT_FALSE(w.wedge_check(1));
  clock.now = clock.now + 12.0;  // overdue 31 s, 32 s after the first replacement
  EXPECT_TRUE(w.wedge_check(1));
  EXPECT_EQ(w.generation(), 2);
  EXPECT_EQ(resets, 2);
  // A caller of the retired generation is told it was replaced, with no new replacement.
  EXPECT_TRUE(w.wedge_check(0));
  EXPECT_EQ(w.generation(), 2);
  first.open();
  second.open();
  a.get();
  b.get();
  w.stop();
}

TEST(ComWorker, StopOnANeverStartedWorkerDoesNotStartOne) {
  ComWorker w;
  w.stop(0.1);
  EXPECT_FALSE(w.busy());
  EXPECT_EQ(w.pending(), 0u);
  EXPECT_EQ(w.health()["generation"], 0);
}

TEST(ComWorker, StopRunsTasksQueuedBeforeTheMarker) {
  ComWorker w;
  Gate gate;
  auto blocker = std::async(std::launch::async, [&] { w.call("blocker", gate.task()); });
  gate.entered.wait();
  std::atomic<int> ran{0};
  auto queued = std::async(std::launch::async, [&] { w.call("queued", [&] { ++ran; }); });
  while (w.pending() == 0) std::this_thread::yield();
  gate.open();
  w.stop();
  queued.get();
  blocker.get();
  EXPECT_EQ(ran.load(), 1);
}

TEST(ComWorker, AfterStopCallsFailAtOnceAndNothingRuns) {
  ComWorker w;
  EXPECT_EQ(w.call("before", [] { return 1; }), 1);
  w.stop();
  bool ran = false;
  auto started = std::chrono::steady_clock::now();
  try {
    w.call("late", [&] { ran = true; }, 5.0);
    FAIL() << "a stopped worker took a task";
  } catch (const NotReady& e) {
    EXPECT_EQ(e.code(), "shutting_down");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  w.start();  // an explicit start does not reopen it either
  EXPECT_THROW(w.call("later", [&] { ran = true; }), NotReady);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(w.busy());
}

}  // namespace
}  // namespace mwk::office
