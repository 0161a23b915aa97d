// The three scroll levels against a view whose lines hold a fixed number of characters.
#include "writer/view_tracking.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace mwk::writer {
namespace {

struct FakeView : ScrollableView {
  double chars_per_line = 40;
  std::int64_t top_position = 0;
  bool readable = true;
  enum class IntoView { works, throws, silent } into_view = IntoView::works;
  int into_view_calls = 0;
  std::vector<std::int64_t> scrolls;
  std::int64_t end = 201;
  std::optional<long long> percent;

  std::optional<std::int64_t> top() override {
    if (!readable) return std::nullopt;
    return top_position;
  }
  void scroll_into_view(std::int64_t pos) override {
    ++into_view_calls;
    if (into_view == IntoView::throws) throw std::runtime_error("no ScrollIntoView");
    if (into_view == IntoView::works) top_position = pos;
  }
  bool small_scroll(std::int64_t lines) override {
    scrolls.push_back(lines);
    top_position = std::max<std::int64_t>(0, top_position + static_cast<std::int64_t>(lines * chars_per_line));
    return true;
  }
  std::int64_t content_end() override { return end; }
  void set_percent(long long p) override { percent = p; }
};

TEST(ViewTracking, AFailingScrollIntoViewIsNeverCalledAgainUntilTheReset) {
  WordBridge word;
  ViewTracking tracking(word);
  FakeView view;
  view.into_view = FakeView::IntoView::throws;
  EXPECT_EQ(tracking.scroll_to_pos(view, 400), "servo");
  EXPECT_EQ(tracking.scroll_to_pos(view, 1200), "servo");
  EXPECT_EQ(view.into_view_calls, 1);
  tracking.abandon_cache();
  EXPECT_EQ(tracking.verdict(), ViewTracking::Verdict::undecided);
  EXPECT_EQ(tracking.chars_per_line(), 30.0);
  tracking.scroll_to_pos(view, 0);
  EXPECT_EQ(view.into_view_calls, 2);
}

TEST(ViewTracking, AScrollIntoViewThatLeavesTheViewWhereItWasIsNotUsed) {
  WordBridge word;
  ViewTracking tracking(word);
  FakeView view;
  view.into_view = FakeView::IntoView::silent;
  view.chars_per_line = 30;
  EXPECT_EQ(tracking.scroll_to_pos(view, 100), "servo");  // 100 away with an estimate of 30
  EXPECT_EQ(tracking.verdict(), ViewTracking::Verdict::not_usable);
  FakeView good;
  ViewTracking fresh(word);
  EXPECT_EQ(fresh.scroll_to_pos(good, 5000), "scroll_into_view");
  EXPECT_EQ(fresh.verdict(), ViewTracking::Verdict::usable);
}

TEST(ViewTracking, TheServoMeasuresLinesAndRoundsTowardsTheTarget) {
  WordBridge word;
  ViewTracking tracking(word);
  FakeView view;
  view.into_view = FakeView::IntoView::throws;
  view.chars_per_line = 40;
  view.top_position = 0;
  // A gap of 3000 with the initial estimate of 30 asks for 100 lines; moving 4000 makes it 40.
  tracking.scroll_to_pos(view, 3000);
  ASSERT_FALSE(view.scrolls.empty());
  EXPECT_EQ(view.scrolls[0], 100);
  EXPECT_EQ(view.scrolls[1], -25);
  EXPECT_DOUBLE_EQ(tracking.chars_per_line(), 40.0);
  // A gap within the tolerance does nothing and counts as arrived.
  view.scrolls.clear();
  view.top_position = 2995;
  EXPECT_EQ(tracking.scroll_to_pos(view, 3000), "servo");
  EXPECT_TRUE(view.scrolls.empty());
}

TEST(ViewTracking, WithoutATopPositionThePercentageIsSet) {
  WordBridge word;
  ViewTracking tracking(word);
  FakeView view;
  view.into_view = FakeView::IntoView::throws;
  view.readable = false;
  EXPECT_EQ(tracking.scroll_to_pos(view, 50), "percent");
  EXPECT_EQ(view.percent, 25);  // 50 of a content ending at 201
  EXPECT_EQ(round_half_even(2.5), 2);
  EXPECT_EQ(round_half_even(-0.5), 0);
  EXPECT_EQ(round_half_even(3.5), 4);
}

}  // namespace
}  // namespace mwk::writer
