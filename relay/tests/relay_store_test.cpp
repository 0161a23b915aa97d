// The room rules, run against both stores: the memory store and Redis (a real redis-server the
// test starts).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "relay/memory_store.h"
#include "relay/redis_store.h"
#include "relay/tests/redis_fixture.h"

namespace mwk::relay {
namespace {

using json = nlohmann::json;
// Two distinct keys: the first poll with KEY binds a room, and OTHER_KEY is used to check that a
// bound room refuses another key.
const std::string KEY = "pc_key_0123456789";
const std::string OTHER_KEY = "pc_key_someone_else";

// Runs the call and returns the Refused status, or 200 when it returns normally. Exceptions other
// than Refused propagate and fail the test.
int status_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Refused& refused) {
    return refused.status();
  }
  return 200;
}

// Like status_of but returns the Refused code, and "" when the call returns normally.
std::string code_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Refused& refused) {
    return refused.code();
  }
  return "";
}

// The parameter picks the store: "memory" builds the memory store and any other value builds the
// Redis one.
class RoomStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // One redis-server is started for the whole suite and shared by both parameters, including the
  // memory runs that never use it.
  static void SetUpTestSuite() { redis_ = new testing::RedisServer(); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }
  // Flushing before each test keeps Redis rooms from earlier tests from counting against limits
  // such as max_rooms.
  void SetUp() override { redis_->flush(); }

  // Each call builds a fresh store; the Redis store connects to the suite's server through its
  // URL.
  std::unique_ptr<RoomStore> make(RelayLimits limits = {}) {
    if (GetParam() == "memory") return std::make_unique<MemoryRoomStore>(limits);
    return std::make_unique<RedisRoomStore>(parse_redis_url(redis_->url()), limits);
  }

  static testing::RedisServer* redis_;
};
testing::RedisServer* RoomStoreTest::redis_ = nullptr;

// add_task before any poll is refused "no_room". A poll with wait 0 returns no task but binds the
// room to KEY and marks the PC online. The task handed out comes back with its assigned id added.
TEST_P(RoomStoreTest, TheFirstPollBindsTheRoomAndAnotherKeyTakesNothing) {
  auto store = make();
  EXPECT_EQ(code_of([&] { store->add_task("room0001", {{"type", "info"}}); }), "no_room");
  EXPECT_FALSE(store->pc_online("room0001"));
  EXPECT_FALSE(store->take_task("room0001", KEY, 0));
  EXPECT_TRUE(store->pc_online("room0001"));

  auto id = store->add_task("room0001", {{"type", "info"}});
  EXPECT_EQ(status_of([&] { store->take_task("room0001", OTHER_KEY, 0); }), 403);
  EXPECT_EQ(status_of([&] { store->put_result("room0001", OTHER_KEY, id, {{"ok", true}}); }), 403);

  auto task = store->take_task("room0001", KEY, 0);
  ASSERT_TRUE(task);
  EXPECT_EQ(*task, json({{"type", "info"}, {"id", id}}));
}

// A result can be posted only for a handed-out task, by the bound key, under a known id. Once the
// result has been read, a second wait for it is refused "no_task".
TEST_P(RoomStoreTest, AResultGoesToTheTabletOnce) {
  auto store = make();
  store->take_task("room0002", KEY, 0);
  auto id = store->add_task("room0002", {{"type", "text_action"}, {"latex", "x"}});
  // Not handed out yet: no result can be posted for it.
  EXPECT_EQ(code_of([&] { store->put_result("room0002", KEY, id, {{"ok", true}}); }), "no_task");
  auto pending = store->wait_result("room0002", id, 0);
  EXPECT_FALSE(pending.result);
  EXPECT_TRUE(pending.pc_online);

  ASSERT_TRUE(store->take_task("room0002", KEY, 0));
  EXPECT_EQ(code_of([&] { store->put_result("room0002", KEY, "0000000000000000", {{"ok", true}}); }), "no_task");
  store->put_result("room0002", KEY, id, {{"ok", true}, {"status_code", 200}});
  auto done = store->wait_result("room0002", id, 1);
  ASSERT_TRUE(done.result);
  EXPECT_EQ(*done.result, json({{"ok", true}, {"status_code", 200}}));
  EXPECT_EQ(code_of([&] { store->wait_result("room0002", id, 0); }), "no_task");
}

// Each side waits in another thread with a wait of 10 and must return the item added 200 ms later.
// The 3-second bound checks that both waits ended on arrival.
TEST_P(RoomStoreTest, LongPollsWakeWhenTheOtherSideArrives) {
  auto store = make();
  store->take_task("room0003", KEY, 0);
  auto started = std::chrono::steady_clock::now();
  auto poll = std::async(std::launch::async, [&] { return store->take_task("room0003", KEY, 10); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto id = store->add_task("room0003", {{"type", "info"}});
  auto task = poll.get();
  ASSERT_TRUE(task);
  EXPECT_EQ((*task)["id"], id);

  auto wait = std::async(std::launch::async, [&] { return store->wait_result("room0003", id, 10); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  store->put_result("room0003", KEY, id, {{"ok", true}});
  EXPECT_TRUE(wait.get().result);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// Limits of 2 rooms, 2 tasks per room and a 1-second task lifetime. A third room is refused with
// 429 "too_many_rooms" while bound rooms still poll. A third task is refused "room_full", while
// room0005's queue is counted separately.
TEST_P(RoomStoreTest, QueuesRoomsAndLifetimesAreBounded) {
  RelayLimits limits;
  limits.max_tasks_per_room = 2;
  limits.max_rooms = 2;
  limits.task_seconds = 1;
  auto store = make(limits);
  store->take_task("room0004", KEY, 0);
  store->take_task("room0005", KEY, 0);
  EXPECT_EQ(code_of([&] { store->take_task("room0006", KEY, 0); }), "too_many_rooms");
  EXPECT_EQ(status_of([&] { store->take_task("room0006", KEY, 0); }), 429);
  EXPECT_EQ(status_of([&] { store->take_task("room0004", KEY, 0); }), 200);  // the others still served

  auto first = store->add_task("room0004", {{"type", "info"}});
  store->add_task("room0004", {{"type", "info"}});
  EXPECT_EQ(code_of([&] { store->add_task("room0004", {{"type", "info"}}); }), "room_full");
  EXPECT_EQ(status_of([&] { store->add_task("room0005", {{"type", "info"}}); }), 200);

  // Not taken within the task lifetime: dropped, and the tablet hears so.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  // After 1.3 s, both tasks have outlived the 1-second lifetime: they are no longer handed out,
  // waiting on one gives "no_task", and the queue has room again.
  EXPECT_FALSE(store->take_task("room0004", KEY, 0));
  EXPECT_EQ(code_of([&] { store->wait_result("room0004", first, 0); }), "no_task");
  EXPECT_EQ(status_of([&] { store->add_task("room0004", {{"type", "info"}}); }), 200);
}

// The lambda names each instance by its parameter, so tests show up as .../memory and .../redis.
INSTANTIATE_TEST_SUITE_P(Stores, RoomStoreTest, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

// The port defaults to 6379 when the URL has none. A scheme other than redis, or a non-numeric
// port, throws invalid_argument.
TEST(RedisUrl, ReadsHostPortPasswordAndDatabase) {
  auto a = parse_redis_url("redis://:secret@10.0.0.5:6380/2");
  EXPECT_EQ(a.host, "10.0.0.5");
  EXPECT_EQ(a.port, 6380);
  EXPECT_EQ(a.password, "secret");
  EXPECT_EQ(a.database, 2);
  auto b = parse_redis_url("redis://cache");
  EXPECT_EQ(b.host, "cache");
  EXPECT_EQ(b.port, 6379);
  EXPECT_THROW(parse_redis_url("http://cache"), std::invalid_argument);
  EXPECT_THROW(parse_redis_url("redis://cache:port"), std::invalid_argument);
}

}  // namespace
}  // namespace mwk::relay
