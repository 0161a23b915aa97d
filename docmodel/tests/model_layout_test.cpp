/*
 * Checks attach_positions and page_of against hand-built blocks and host rows whose expected
 * values follow from the flow formula.
 */
#include "docmodel/model_layout.h"

#include <gtest/gtest.h>

namespace mwk::docmodel {
namespace {

// Empty text gives an empty items array, which counts as a blank paragraph.
Json para(int pi, int ci, const std::string& text) {
  Json items = Json::array();
  if (!text.empty()) items.push_back({{"t", "text"}, {"s", text}});
  return {{"t", "para"}, {"pi", pi}, {"ci", ci}, {"items", items}};
}

TEST(ModelLayout, PositionsFlowDistancesAndPageBreaksWithBlankRunsAbsorbed) {
  // Page text height 600, top margin 72. Paragraphs 1-2 on page 1, three blanks, paragraph 6
  // starts page 2; a two-row table (cells + row marks) makes the next paragraph's ci = pi + 2.
  Json blocks = Json::array({para(1, 1, "一"), para(2, 2, "二"), para(3, 3, ""), para(4, 4, " "), para(5, 5, ""),
                             para(6, 6, "六")});
  Json table{{"t", "table"},
             {"rows", Json::array({Json{{"cells", Json::array({Json{{"paras", Json::array({para(7, 7, "a")})}}})}},
                                   Json{{"cells", Json::array({Json{{"paras", Json::array({para(8, 9, "b")})}}})}}})}};
  blocks.push_back(table);
  blocks.push_back(para(9, 11, "九"));
  // Rows are {start, end, y, page}, indexed by ci - 1, so paragraph 9 with ci 11 takes {16, 18,
  // 126, 2}.
  std::vector<ParagraphRow> rows = {{0, 2, 72, 1},   {2, 4, 90, 1},   {4, 5, 108, 1},  {5, 7, 126, 1},
                                    {7, 8, 144, 1},  {8, 10, 72, 2},  {10, 12, 90, 2}, {12, 13, 90, 2},
                                    {13, 15, 108, 2}, {15, 16, 108, 2}, {16, 18, 126, 2}};
  // The single page start 8 is paragraph 6's start, so it gets page_break 2. Blank paragraphs 3 to
  // 5 before it are absorbed, and paragraph 2 ends the run.
  const std::vector<std::int64_t> starts = {8};
  attach_positions(blocks, rows, starts, 72, 600);

  EXPECT_EQ(blocks[0]["wy"], 0.0);
  EXPECT_FALSE(blocks[0].contains("wh")) << "the first paragraph at 0 has no distance";
  EXPECT_EQ(blocks[1]["wh"], 18.0);
  // (2 - 1) * 600 + (72 - 72).
  EXPECT_EQ(blocks[5]["wy"], 600.0);
  EXPECT_EQ(blocks[5]["page_break"], 2);
  for (int i : {2, 3, 4}) EXPECT_TRUE(blocks[i].value("absorbed", false)) << i;
  EXPECT_FALSE(blocks[1].value("absorbed", false));
  // ci 9 reads rows[8].
  EXPECT_EQ(blocks[6]["rows"][1]["cells"][0]["paras"][0]["start"], 13) << "cells take their ci's row";
  EXPECT_FALSE(blocks[6]["rows"][0]["cells"][0]["paras"][0].contains("wy")) << "cells are not top level";
  EXPECT_EQ(blocks[7]["start"], 16);
  // 600 + (126 - 72). Its wh of 54 is measured from paragraph 6, because the table has no flow
  // position.
  EXPECT_EQ(blocks[7]["wy"], 654.0);
  EXPECT_EQ(blocks[7]["wh"], 54.0);
}

TEST(ModelLayout, AbsorbedParagraphsHandTheirDistanceBackAndMissingRowsGetNoPosition) {
  Json blocks = Json::array({para(1, 1, "一"), para(2, 2, ""), para(3, 3, "三"), para(4, 4, "四")});
  blocks[1]["absorbed"] = true;  // e.g. covered by a picture row of paragraph 1
  // With margin 72, these rows give flow positions 28 and 46; the third row has page 0.
  std::vector<ParagraphRow> rows = {{0, 2, 100, 1}, {2, 3, 118, 1}, {3, 5, -1, 0}};
  // Text height 0 takes the 700 default.
  attach_positions(blocks, rows, {}, 72, 0);
  EXPECT_EQ(blocks[0]["wh"], 46.0) << "28 of its own plus the absorbed paragraph's 18";
  EXPECT_EQ(blocks[1]["wh"], 0);
  EXPECT_FALSE(blocks[2].contains("wy")) << "no layout for this row";
  // ci 4 lies past the three rows.
  EXPECT_EQ(blocks[3]["start"], -1);
  EXPECT_EQ(blocks[3]["end"], -1);
  // Position 25 passes both starts 8 and 20, hence page 3.
  EXPECT_EQ(page_of(0, {}), 1);
  EXPECT_EQ(page_of(8, {8, 20}), 2);
  EXPECT_EQ(page_of(7, {8, 20}), 1);
  EXPECT_EQ(page_of(25, {8, 20}), 3);
}

}  // namespace
}  // namespace mwk::docmodel
