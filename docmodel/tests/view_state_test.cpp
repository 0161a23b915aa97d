#include "docmodel/view_state.h"

#include <gtest/gtest.h>

namespace mwk::docmodel {
namespace {

TEST(ViewState, HostMovesBumpSeqTabletMovesAndTheirEchoDoNot) {
  double now = 100;
  ViewState view([&] { return now; });
  EXPECT_EQ(view.record().state, "off");
  ASSERT_TRUE(view.probe_due());
  EXPECT_FALSE(view.probe_due()) << "within 0.15 s";
  view.observe(50, Caret{3, 0, 0}, 0.0);
  EXPECT_EQ(view.record().seq, 1);
  EXPECT_EQ(view.record().src, "pc");
  EXPECT_TRUE(view.same_position(50));

  // A tablet frame numbered 0 after start is old; 1, 2, 3 apply; a late 2 does not.
  EXPECT_FALSE(view.tablet_frame_is_new(0));
  for (int seq : {1, 2, 3}) {
    ASSERT_TRUE(view.tablet_frame_is_new(seq));
    view.applied(seq, 400 + seq, Caret{9, 0, 0}, 0.1);
  }
  EXPECT_FALSE(view.tablet_frame_is_new(2));
  EXPECT_EQ(view.record().seq, 1);
  EXPECT_EQ(view.record().src, "tablet");

  now += 0.5;  // the host view arrives where the tablet sent it: an echo
  view.observe(420, Caret{10, 0, 0}, 0.0);
  EXPECT_EQ(view.record().seq, 1);
  EXPECT_EQ(view.record().src, "tablet");
  EXPECT_EQ(view.record().at.para, 10);

  now += 2;  // later the teacher scrolls on the computer
  view.observe(900, Caret{20, 0, 0}, 0.5);
  EXPECT_EQ(view.record().seq, 2);
  EXPECT_EQ(view.record().src, "pc");
  view.observe(905, Caret{20, 1, 0}, 0.52);  // within the fraction threshold: no move
  EXPECT_EQ(view.record().seq, 2);

  // Unreadable, then readable again: the first readable probe counts as a move.
  view.mark_off();
  EXPECT_EQ(view.record().state, "off");
  EXPECT_EQ(view.record().at.para, -1);
  view.observe(905, Caret{20, 1, 0}, 0.52);
  EXPECT_EQ(view.record().seq, 3);

  // A worker reset keeps seq and the tablet's frame number.
  view.reset();
  EXPECT_EQ(view.off().seq, 3);
  EXPECT_EQ(view.off().at.para, -1);
  EXPECT_FALSE(view.tablet_frame_is_new(3));
  EXPECT_TRUE(view.probe_due());
}

TEST(ViewState, TheHeaderHasThreeDecimalsAndDefaultsForWhatIsMissing) {
  ViewRecord record;
  record.seq = 6;
  record.at = Caret{12, 4, 1};
  record.frac = 0.33333;
  record.src = "pc";
  record.state = "ok";
  EXPECT_EQ(x_view_header(record.to_json()), "6,12,4,1,0.333,pc,ok");
  EXPECT_EQ(x_view_header(nlohmann::ordered_json::object()), "0,-1,0,0,0.000,pc,off");
  EXPECT_EQ(x_view_header(nlohmann::ordered_json{{"seq", "x"}, {"src", "p,c"}, {"frac", 1}}), "0,-1,0,0,1.000,pc,off");
  EXPECT_DOUBLE_EQ(paragraph_fraction(100, 111, 105), 0.5);
  EXPECT_DOUBLE_EQ(paragraph_fraction(100, 101, 100), 0.0);
  EXPECT_DOUBLE_EQ(paragraph_fraction(100, 104, 200), 1.0);
  EXPECT_DOUBLE_EQ(paragraph_fraction(-1, 5, 3), 0.0);
}

}  // namespace
}  // namespace mwk::docmodel
