#include "foundation/history.h"

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace mwk {
namespace {

using mwk::testing::TempDir;

TEST(HistoryStore, RepeatsAreFoldedOnlyWhenLatexAndActionMatch) {
  TempDir dir;
  History history(dir / "history.json");
  auto first = history.add(" x^2 ", "copy_latex");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["latex"], "x^2");
  EXPECT_EQ((*first)["id"].get<std::string>().size(), 32u);
  EXPECT_EQ((*first)["time"].get<std::string>().size(), 19u);
  EXPECT_EQ((*history.add("x^2", "copy_latex"))["id"], (*first)["id"]);
  EXPECT_EQ(history.list_recent().size(), 1u);
  history.add("x^2", "insert_ppt", "千问");
  history.add("x^2", "copy_latex");
  auto items = history.list_recent();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1]["engine"], "千问");
  EXPECT_FALSE(history.add("   ", "copy_latex"));
}

TEST(HistoryStore, KeepsTheNewestTwoHundred) {
  TempDir dir;
  History history(dir / "history.json");
  for (int i = 0; i < 201; ++i) history.add("f_" + std::to_string(i), "copy_latex");
  auto items = history.list_recent(999);
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items[0]["latex"], "f_200");
  EXPECT_EQ(items[199]["latex"], "f_1");
}

TEST(HistoryStore, LimitIsClampedAndForgiving) {
  TempDir dir;
  History history(dir / "history.json");
  for (int i = 0; i < 40; ++i) history.add("f_" + std::to_string(i), "copy_latex");
  struct Case {
    nlohmann::json limit;
    std::size_t expected;
  } cases[] = {{"abc", 30}, {0, 1}, {-5, 1}, {999, 40}, {"5", 5}, {nullptr, 30}, {2.7, 2}};
  for (const auto& c : cases) EXPECT_EQ(history.list_recent(c.limit).size(), c.expected) << c.limit;
}

TEST(HistoryStore, DeleteAndClear) {
  TempDir dir;
  History history(dir / "history.json");
  auto a = history.add("a", "copy_latex");
  history.add("b", "copy_latex");
  EXPECT_FALSE(history.remove(" "));
  EXPECT_FALSE(history.remove("nope"));
  EXPECT_TRUE(history.remove(" " + (*a)["id"].get<std::string>() + " "));
  EXPECT_EQ(history.list_recent().size(), 1u);
  history.clear();
  EXPECT_TRUE(history.list_recent().empty());
}

TEST(HistoryStore, ConcurrentAddsLoseNothingAndDamageReadsAsEmpty) {
  TempDir dir;
  History history(dir / "history.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) history.add("t" + std::to_string(t) + "_" + std::to_string(i), "insert_ppt");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(history.list_recent(200).size(), 80u);

  TempDir other;
  testing::write_file(other / "history.json", "{not json");
  History damaged(other / "history.json");
  EXPECT_TRUE(damaged.list_recent().empty());
  damaged.add("x", "copy_latex");
  EXPECT_EQ(damaged.list_recent().size(), 1u);
}

TEST(HistoryStore, UnwritableFileFailsTheAdd) {
  TempDir dir;
  std::filesystem::create_directories(dir / "history.json.tmp");
  History history(dir / "history.json");
  EXPECT_ANY_THROW(history.add("x", "copy_latex"));
}

}  // namespace
}  // namespace mwk
