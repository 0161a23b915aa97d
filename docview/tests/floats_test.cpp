/*
 * Checks how anchored DrawingML pictures and absolutely positioned VML shapes leave a paragraph's
 * items and become floating rows ("bands"), with side, offset and spacing. It also checks the
 * passes that group, lay out and merge those rows across paragraphs, and how tables come out:
 * columns, borders, merges, nesting and the pi/ci host paragraph numbers. Documents are flat OPC
 * packages from PackageBuilder, with one media part under rId1 and an A4 section at the end,
 * parsed with no equation converter. group_rows, layout_row and merge_side_by_side are also called
 * directly on hand-made JSON.
 */
#include <gtest/gtest.h>

#include "docview/docx_content.h"
#include "docview/floats.h"
#include "docview/ooxml.h"
#include "docview/tests/package_builder.h"

namespace mwk::docview {
namespace {

using testing::PackageBuilder;
using testing::para;

// Base64 text stored as the only media part, which every anchored picture references as rId1.
const char* const GIF = "R0lGOA==";
// Text width (11906 − 2 × 1800) twips = 8306 twips = 415.3 pt, the width passed as 415 to the row
// functions below. The left margin of 1800 twips is 90 pt.
const std::string A4 = "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
                       "<w:pgMar w:top=\"1440\" w:right=\"1800\" w:bottom=\"1440\" w:left=\"1800\"/></w:sectPr>";

// A floating DrawingML picture (sizes in points, offsets in EMU).
std::string anchored(double w_pt, double h_pt, const std::string& wrap, long long x_emu, long long y_emu,
                     const std::string& anchor_attrs = "", const std::string& relative = "column") {
  // EMU are 12700 per point: distB 127000 is 10 pt, matching "db" below. The size is truncated to
  // whole EMU by the cast. anchor_attrs is spliced into the wp:anchor tag unchanged.
  return "<w:r><w:drawing><wp:anchor distB=\"127000\" distL=\"0\" distR=\"114300\" " + anchor_attrs +
         "><wp:positionH relativeFrom=\"" + relative + "\"><wp:posOffset>" + std::to_string(x_emu) +
         "</wp:posOffset></wp:positionH><wp:positionV relativeFrom=\"paragraph\"><wp:posOffset>" +
         std::to_string(y_emu) + "</wp:posOffset></wp:positionV><wp:extent cx=\"" +
         std::to_string(static_cast<long long>(w_pt * 12700)) + "\" cy=\"" +
         std::to_string(static_cast<long long>(h_pt * 12700)) + "\"/>" + wrap +
         "<a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed=\"rId1\"/></pic:blipFill></pic:pic>"
         "</a:graphicData></a:graphic></wp:anchor></w:drawing></w:r>";
}

PackageBuilder with_picture(const std::string& body) {
  PackageBuilder builder;
  builder.rels = {{"rId1", "media/p.gif"}};
  builder.media = {{"/word/media/p.gif", GIF}};
  // The section properties come last in the body, after the test's paragraphs.
  builder.body = body + A4;
  return builder;
}

// Parsed with a null equation converter; none of these bodies contain equations.
Json blocks_of(const std::string& body) { return parse(with_picture(body).build(), nullptr).blocks; }

const std::string SQUARE = "<wp:wrapSquare wrapText=\"bothSides\"/>";

// Top-and-bottom wrap, wrapNone behind the text and no wrap element keep the picture inline. The
// other modes move it out of items into bands.
TEST(FloatTest, WrapModesDecideWhetherAPictureFloats) {
  struct Case {
    std::string wrap, attrs;
    bool floats;
  };
  for (const Case& c : {Case{"<wp:wrapTopAndBottom/>", "", false}, Case{"<wp:wrapNone/>", "behindDoc=\"1\"", false},
                        Case{"<wp:wrapNone/>", "behindDoc=\"0\"", true}, Case{SQUARE, "", true},
                        Case{"<wp:wrapTight/>", "", true}, Case{"", "", false}}) {
    // 1270000 EMU is 100 pt from the column.
    const Json p = blocks_of("<w:p>" + anchored(100, 50, c.wrap, 1270000, 0, c.attrs) + "</w:p>")[0];
    EXPECT_EQ(p.contains("bands"), c.floats) << c.wrap << c.attrs;
    EXPECT_EQ(p["items"].size(), c.floats ? 0u : 1u) << c.wrap << c.attrs;
  }
}

TEST(FloatTest, SidesFromOffsetsAndWidth) {
  // 3180000 EMU ≈ 250.39 pt and 254000 EMU = 20 pt. A 100-pt picture there is a right row, at 100
  // pt it is left, and a 320-pt one at 0 is "block".
  const Json right = blocks_of("<w:p>" + anchored(100, 50, SQUARE, 3180000, 254000) + "</w:p>")[0];
  const Json& row = right["bands"][0];
  EXPECT_EQ(row["side"], "right");
  EXPECT_NEAR(row["x"].get<double>(), 250.39, 0.01);
  EXPECT_EQ(row["y"], 20.0);
  EXPECT_EQ(row["db"], 10.0);
  EXPECT_EQ(row["items"][0]["w"], 100.0);
  EXPECT_EQ(blocks_of("<w:p>" + anchored(100, 50, SQUARE, 1270000, 0) + "</w:p>")[0]["bands"][0]["side"], "left");
  EXPECT_EQ(blocks_of("<w:p>" + anchored(320, 50, SQUARE, 0, 0) + "</w:p>")[0]["bands"][0]["side"], "block");
  // Offsets relative to the page lose the left margin (90 pt here).
  const Json page = blocks_of("<w:p>" + anchored(100, 50, SQUARE, 1270000 + 1143000, 0, "", "page") + "</w:p>")[0];
  EXPECT_NEAR(page["bands"][0]["x"].get<double>(), 100.0, 1e-9);
}

TEST(FloatTest, PicturesAlignedRightMakeARightRow) {
  std::string picture = anchored(100, 50, SQUARE, 0, 0);
  const std::string offset = "<wp:posOffset>0</wp:posOffset></wp:positionH>";
  // With an alignment in place of an offset, the row is on the right and the item keeps a null x.
  picture.replace(picture.find(offset), offset.size(), "<wp:align>right</wp:align></wp:positionH>");
  const Json row = blocks_of("<w:p>" + picture + "</w:p>")[0]["bands"][0];
  EXPECT_EQ(row["side"], "right");
  EXPECT_TRUE(row["items"][0]["x"].is_null());
}

TEST(FloatTest, VmlPicturesFloatWhenAbsolutelyPositioned) {
  const std::string shape = "<w:r><w:pict><v:shape style=\"position:absolute;margin-left:250pt;margin-top:-5pt;"
                            "width:80pt;height:40pt\"><v:imagedata r:id=\"rId1\"/></v:shape></w:pict></w:r>";
  const Json p = blocks_of("<w:p>" + shape + "</w:p>")[0];
  ASSERT_TRUE(p.contains("bands"));
  EXPECT_EQ(p["bands"][0]["side"], "right");
  // margin-top of -5pt comes out as a row y of 0.
  EXPECT_EQ(p["bands"][0]["y"], 0.0);
  EXPECT_EQ(p["bands"][0]["items"][0]["w"], 80.0);
  // Without position:absolute the same shape stays an inline item.
  const std::string inline_shape = "<w:r><w:pict><v:shape style=\"width:80pt;height:40pt\"><v:imagedata r:id=\"rId1\"/>"
                                   "</v:shape></w:pict></w:r>";
  EXPECT_FALSE(blocks_of("<w:p>" + inline_shape + "</w:p>")[0].contains("bands"));
}

// A float item as group_rows reads it: position in fx/fy, with all wrap distances zero.
Json picture(double x, double y, double w, double h) {
  return Json{{"t", "img"}, {"key", "k"}, {"w", w}, {"h", h}, {"float", "left"}, {"fx", x}, {"fy", y},
              {"dl", 0}, {"dr", 0}, {"db", 0}};
}

// Tops 10 and 14 fall in one row and 120 and 125 in another. The first row spans from x 0 to 100 +
// 80 = 180.
TEST(Rows, PicturesCloseInHeightShareARow) {
  Json paragraph{{"items", Json::array({picture(0, 10, 80, 80), picture(100, 14, 80, 80), picture(0, 120, 80, 80),
                                        picture(100, 125, 80, 80)})}};
  group_rows(paragraph, 415);
  ASSERT_EQ(paragraph["bands"].size(), 2u);
  EXPECT_EQ(paragraph["bands"][0]["y"], 10.0);
  EXPECT_EQ(paragraph["bands"][1]["y"], 120.0);
  EXPECT_EQ(paragraph["bands"][0]["w"], 180.0);
  EXPECT_TRUE(paragraph["items"].empty());
}

// A nullopt offset becomes a JSON null x, as for aligned pictures.
Json row_picture(std::optional<double> x, double w) {
  return Json{{"key", "k"}, {"w", w}, {"h", 50}, {"x", x ? Json(*x) : Json()}};
}

TEST(Rows, LayoutSortsByOffsetOrKeepsDocumentOrderForOverlaps) {
  // Sorted by x, the pictures run from 4.6 to 263.9 + 120 = 383.9 of the 415 pt, and the row is
  // "block".
  auto sorted = layout_row({row_picture(138.7, 120), row_picture(263.9, 120), row_picture(4.6, 120)}, 0, true, 415);
  ASSERT_TRUE(sorted);
  EXPECT_EQ((*sorted)["items"][0]["x"], 4.6);
  EXPECT_EQ((*sorted)["items"][2]["x"], 263.9);
  EXPECT_EQ((*sorted)["side"], "block");
  auto overlapping = layout_row({row_picture(100, 120), row_picture(0, 120)}, 0, true, 415);
  ASSERT_TRUE(overlapping);
  EXPECT_EQ((*overlapping)["items"][0]["x"], 100.0);  // document order
  EXPECT_EQ((*overlapping)["x"], 0.0);
  EXPECT_EQ((*overlapping)["w"], 340.0);  // 0 -> cursor 0: first at 100 (ends 220), second pushed to 220
  // With the third argument false, the same overlapping pair gives no row at all.
  EXPECT_FALSE(layout_row({row_picture(100, 120), row_picture(0, 120)}, 0, false, 415));
  // 300 + 200 = 500 pt exceeds the 415-pt width, so no row; an empty list gives none either.
  EXPECT_FALSE(layout_row({row_picture(0, 300), row_picture(300, 200)}, 0, true, 415));
  EXPECT_FALSE(layout_row({}, 0, true, 415));
}

TEST(Passes, FloatOnlyParagraphsMergeWhenTheyFit) {
  // Two 120-pt pictures at 0 and 150 pt (1905000 EMU) fit in one row. The second paragraph is
  // marked absorbed and its bands emptied.
  const Json merged = blocks_of("<w:p>" + anchored(120, 80, SQUARE, 0, 0) + "</w:p><w:p>" +
                                anchored(120, 80, SQUARE, 1905000, 0) + "</w:p>");
  ASSERT_EQ(merged[0]["bands"].size(), 1u);
  EXPECT_EQ(merged[0]["bands"][0]["items"].size(), 2u);
  EXPECT_EQ(merged[1]["absorbed"], true);
  EXPECT_TRUE(merged[1]["bands"].empty());
  // At 0 and 200 pt (2540000 EMU), 250-pt pictures would need 450 pt, so each paragraph keeps its
  // own row.
  const Json apart = blocks_of("<w:p>" + anchored(250, 80, SQUARE, 0, 0) + "</w:p><w:p>" +
                               anchored(250, 80, SQUARE, 2540000, 0) + "</w:p>");
  EXPECT_EQ(apart[0]["bands"][0]["items"].size(), 1u);
  EXPECT_FALSE(apart[1].contains("absorbed"));
}

TEST(Passes, SideBySideNeedsSimilarHeights) {
  Json blocks = Json::array();
  // Each paragraph has one left row of a single 100-pt-wide picture at y 20, with heights 50 and
  // 90. Item x starts equal to the height.
  for (double h : {50.0, 90.0}) {
    Json p{{"t", "para"}, {"items", Json::array()}, {"line_pt", 0}};
    // Rows below the (empty) text of their paragraphs: one estimated line is 13.6 pt.
    p["bands"] = Json::array({Json{{"y", 20}, {"x", 0}, {"w", 100}, {"h", h}, {"side", "left"}, {"db", 0},
                                   {"items", Json::array({Json{{"key", "k"}, {"w", 100}, {"h", h}, {"x", h}}})}}});
    blocks.push_back(p);
  }
  Json refused = blocks;
  // Heights 50 and 90 are refused, leaving the blocks unchanged; 10.5 is the font size in points.
  merge_side_by_side(refused, 415, 10.5);
  EXPECT_EQ(refused, blocks);
  // With heights 50 and 60 and the second picture moved to x 200, past the first's end at 150, the
  // pair merges into the later paragraph and the earlier one is absorbed.
  blocks[1]["bands"][0]["items"][0]["h"] = 60;
  blocks[1]["bands"][0]["items"][0]["x"] = 200;
  merge_side_by_side(blocks, 415, 10.5);
  EXPECT_TRUE(blocks[0]["bands"].empty());
  EXPECT_EQ(blocks[0]["absorbed"], true);
  EXPECT_EQ(blocks[1]["bands"][0]["items"].size(), 2u);
}

TEST(Passes, BlankParagraphsUnderAFullWidthRowAreAbsorbed) {
  std::string body = "<w:p>" + anchored(400, 100, SQUARE, 0, 0) + "</w:p>";
  // Each blank has exact line spacing of 408 twips = 20.4 pt.
  const std::string blank = "<w:p><w:pPr><w:spacing w:line=\"408\" w:lineRule=\"exact\"/></w:pPr></w:p>";
  for (int i = 0; i < 6; ++i) body += blank;
  body += para("正文") + blank;
  const Json blocks = blocks_of(body);
  ASSERT_EQ(blocks.size(), 9u);
  EXPECT_EQ(blocks[0]["bands"][0]["side"], "block");
  // Five of the six blanks under the 100-pt row are absorbed. The sixth, and the blank after the
  // text paragraph, are not.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(blocks[i].value("absorbed", false), true) << i;
  EXPECT_FALSE(blocks[6].contains("absorbed"));
  EXPECT_FALSE(blocks[8].contains("absorbed"));
}

std::string row(const std::string& cells) { return "<w:tr>" + cells + "</w:tr>"; }
std::string cell(const std::string& content, const std::string& tcpr = "") {
  // tcPr is only written when given, ahead of the cell content.
  return "<w:tc>" + (tcpr.empty() ? "" : "<w:tcPr>" + tcpr + "</w:tcPr>") + content + "</w:tc>";
}

TEST(Tables, HostParagraphNumbersCountRowEnds) {
  std::string body;
  for (int i = 0; i < 100; ++i) body += para("前" + std::to_string(i));
  body += "<w:tbl>" + row(cell(para("a")) + cell(para("b"))) + row(cell(para("c")) + cell(para("d"))) + "</w:tbl>";
  for (int i = 0; i < 68; ++i) body += para("后" + std::to_string(i));
  PackageBuilder builder;
  builder.body = body;
  auto result = parse(builder.build(), nullptr);
  // 100 + 4 cells + 68 = 172 paragraphs, plus the 2 row ends, gives 174.
  EXPECT_EQ(result.content->com_paragraphs(), 174);
  // blocks[101] is the first paragraph after the table: 100 paragraphs and one table block precede
  // it. pi = 100 + 4 cells + 1 = 105, and ci also counts the 2 row ends, giving 107.
  const Json& after = result.blocks[101];
  EXPECT_EQ(after["pi"], 105);
  EXPECT_EQ(after["ci"], 107);
}

TEST(Tables, StructureBordersMergesAndNesting) {
  const std::string nested = "<w:tbl>" + row(cell(para("内1")) + cell(para("内2"))) + "</w:tbl>";
  const std::string table =
      "<w:tbl><w:tblPr><w:tblpPr w:tblpX=\"4000\"/><w:tblBorders><w:top w:val=\"single\" w:sz=\"12\" w:color=\"auto\"/>"
      "<w:insideV w:val=\"nil\"/><w:left w:val=\"double\" w:sz=\"x\" w:color=\"FF0000\"/></w:tblBorders>"
      "<w:tblCellMar><w:left w:w=\"80\"/></w:tblCellMar></w:tblPr>"
      "<w:tblGrid><w:gridCol w:w=\"2000\"/><w:gridCol w:w=\"3000\"/><w:gridCol w:w=\"bad\"/></w:tblGrid>" +
      row("<w:trPr><w:trHeight w:val=\"400\"/></w:trPr>" +
          cell(para("A"), "<w:gridSpan w:val=\"2\"/><w:shd w:fill=\"D9D9D9\"/><w:vAlign w:val=\"center\"/>"
                          "<w:tcBorders><w:bottom w:val=\"none\"/></w:tcBorders>") +
          cell(para("B") + nested, "<w:vMerge w:val=\"restart\"/><w:shd w:fill=\"FFFFFF\"/>")) +
      row(cell(para("C"), "<w:gridSpan w:val=\"two\"/>") + cell(para("D")) + cell("<w:p/>", "<w:vMerge/>")) + "</w:tbl>";
  PackageBuilder builder;
  builder.body = table + para("后");
  auto result = parse(builder.build(), nullptr);
  const Json& t = result.blocks[0];
  EXPECT_EQ(t["t"], "table");
  // tblpX 4000 twips = 200 pt, which puts the table on the right.
  EXPECT_EQ(t["float"], "right");  // 200 pt from the left
  // Grid widths in twips / 20: 2000 → 100 and 3000 → 150, while the unparsable "bad" becomes 0.
  EXPECT_EQ(t["cols"], Json::parse("[100.0, 150.0, 0.0]"));
  EXPECT_EQ(t["cell_mar"], 4.0);
  // Border sz is in eighths of a point: 12 → 1.5. The unparsable "x" gives 0.5, "auto" gives
  // 000000, colors are lowercased, and nil gives width 0.
  EXPECT_EQ(t["border"], Json::parse(R"({"top":{"w":1.5,"c":"000000"},"left":{"w":0.5,"c":"ff0000"},"insideV":{"w":0}})"));
  const Json& first = t["rows"][0];
  // trHeight 400 twips = 20 pt; with no hRule the rule reads "atLeast".
  EXPECT_EQ(first["h"], 20.0);
  EXPECT_EQ(first["hrule"], "atLeast");
  EXPECT_EQ(first["cells"][0]["span"], 2);
  EXPECT_EQ(first["cells"][0]["bg"], "d9d9d9");
  EXPECT_EQ(first["cells"][0]["va"], "center");
  EXPECT_EQ(first["cells"][0]["bd"], Json::parse(R"({"bottom":{"w":0}})"));
  EXPECT_EQ(first["cells"][1]["vm"], "restart");
  // A white FFFFFF fill is not kept as a background.
  EXPECT_FALSE(first["cells"][1].contains("bg"));
  const Json& paras = first["cells"][1]["paras"];
  ASSERT_EQ(paras.size(), 3u);
  EXPECT_FALSE(paras[0].contains("nest"));
  // Paragraphs of the nested table carry nest 2; the host cell's own paragraph has no nest.
  EXPECT_EQ(paras[1]["nest"], 2);
  EXPECT_EQ(paras[2]["items"][0]["s"], "内2");
  // An unparsable gridSpan of "two" counts as 1.
  EXPECT_EQ(t["rows"][1]["cells"][0]["span"], 1);
  EXPECT_EQ(t["rows"][1]["cells"][2]["vm"], "continue");
  // A, B, 内1, 内2, (nested row end), (row end), C, D, empty, (row end), 后
  EXPECT_EQ(result.blocks[1]["pi"], 8);
  EXPECT_EQ(result.blocks[1]["ci"], 11);
  // The 8 paragraphs plus 3 row ends, one of them from the nested table.
  EXPECT_EQ(result.content->com_paragraphs(), 11);
}

}  // namespace
}  // namespace mwk::docview
