#include "service/replay.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace mwk::service {
namespace {

using Outcome = ReplayTable::Outcome;

TEST(Replay, OnlyIdempotentPostsWithAnIdTakePart) {
  ReplayTable table;
  EXPECT_EQ(table.begin("POST", "/insert", "").outcome, Outcome::untracked);
  EXPECT_EQ(table.begin("POST", "/insert", "   ").outcome, Outcome::untracked);
  EXPECT_EQ(table.begin("GET", "/insert", "a").outcome, Outcome::untracked);
  EXPECT_EQ(table.begin("POST", "/recognize", "a").outcome, Outcome::untracked);  // not idempotent
  EXPECT_EQ(table.begin("POST", "/recognize", "a").outcome, Outcome::untracked);
  EXPECT_EQ(table.size_for_tests(), 0u);
}

TEST(Replay, RepeatAfterCompletionGetsTheStoredReplyUntilItExpires) {
  double now = 1000;
  ReplayTable table([&] { return now; });
  auto first = table.begin("POST", "/insert", " id-1 ");
  ASSERT_EQ(first.outcome, Outcome::owner);
  EXPECT_EQ(first.id, "id-1");
  StoredReply reply{"{\"ok\":true}", 200, "application/json"};
  now = 1010;
  table.complete(first.id, &reply);

  now = 1069;  // 59 s after completion
  auto repeat = table.begin("POST", "/insert", "id-1");
  ASSERT_EQ(repeat.outcome, Outcome::replay);
  EXPECT_EQ(repeat.reply->body, reply.body);

  now = 1071;  // 61 s after completion: pruned, runs again
  EXPECT_EQ(table.begin("POST", "/insert", "id-1").outcome, Outcome::owner);
}

TEST(Replay, LongIdsAreCutTo128Characters) {
  ReplayTable table;
  std::string id(200, 'x');
  auto first = table.begin("POST", "/copy_latex", id);
  EXPECT_EQ(first.id.size(), 128u);
  StoredReply reply{"{}", 200, "application/json"};
  table.complete(first.id, &reply);
  EXPECT_EQ(table.begin("POST", "/copy_latex", id.substr(0, 128) + "different tail").outcome, Outcome::replay);
}

TEST(Replay, RepeatWhileRunningWaitsForTheFirstReply) {
  ReplayTable table;
  auto first = table.begin("POST", "/insert", "r");
  ASSERT_EQ(first.outcome, Outcome::owner);
  auto repeat = std::async(std::launch::async, [&] { return table.begin("POST", "/insert", "r"); });
  EXPECT_EQ(repeat.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  StoredReply reply{"{\"ok\":true,\"n\":1}", 200, "application/json"};
  table.complete(first.id, &reply);
  auto got = repeat.get();
  ASSERT_EQ(got.outcome, Outcome::replay);
  EXPECT_EQ(got.reply->body, reply.body);
}

TEST(Replay, OwnerWithoutAStorableReplyLeavesRepeatsBusy) {
  double now = 0;
  ReplayTable table([&] { return now; }, 0.05);
  auto first = table.begin("POST", "/insert", "x");
  // Still running when the repeat gives up waiting.
  EXPECT_EQ(table.begin("POST", "/insert", "x").outcome, Outcome::in_flight);
  table.complete(first.id, nullptr);
  EXPECT_EQ(table.begin("POST", "/insert", "x").outcome, Outcome::in_flight);
  now = 61;  // dropped 60 s after creation
  EXPECT_EQ(table.begin("POST", "/insert", "x").outcome, Outcome::owner);
}

}  // namespace
}  // namespace mwk::service
