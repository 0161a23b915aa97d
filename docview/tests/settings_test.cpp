#include <gtest/gtest.h>

#include "docview/doc_settings.h"
#include "docview/docx_content.h"
#include "docview/tests/package_builder.h"

namespace mwk::docview {
namespace {

using testing::PackageBuilder;
using testing::para;

Package package_of(const PackageBuilder& builder) { return Package::from_flat_opc(builder.build()); }

TEST(PageGeometry, TextWidthHeightAndMargins) {
  PackageBuilder builder;
  builder.body = para("x") +
                 "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
                 "<w:pgMar w:top=\"1440\" w:right=\"1800\" w:bottom=\"1440\" w:left=\"1800\"/></w:sectPr>";
  const Package package = package_of(builder);
  EXPECT_NEAR(page_text_width_pt(package), 415.3, 1e-9);
  EXPECT_NEAR(page_text_height_pt(package), 697.9, 1e-9);
  EXPECT_EQ(page_left_margin_pt(package), 90.0);
  EXPECT_EQ(page_top_margin_pt(package), 72.0);

  builder.body = para("x") + "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr>";
  EXPECT_NEAR(page_text_width_pt(package_of(builder)), (11906 - 2880) / 20.0, 1e-9);
  EXPECT_EQ(page_left_margin_pt(package_of(builder)), 0.0);

  builder.body = para("x") + "<w:sectPr><w:pgSz w:w=\"abc\"/></w:sectPr>";
  EXPECT_EQ(page_text_width_pt(package_of(builder)), 0.0);
  builder.body = para("x");
  EXPECT_EQ(page_text_width_pt(package_of(builder)), 0.0);
  builder.body = para("x") + "<w:sectPr><w:pgSz w:w=\"2000\" w:h=\"2000\"/></w:sectPr>";
  EXPECT_EQ(page_text_width_pt(package_of(builder)), 72.0);
}

TEST(Styles, DefaultSizeAndStyleTable) {
  PackageBuilder builder;
  builder.body = para("x");
  EXPECT_EQ(default_font_size(package_of(builder)), 10.5);
  EXPECT_TRUE(style_table(package_of(builder)).empty());

  builder.styles =
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:rPr><w:sz w:val=\"24\"/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:rPr><w:b w:val=\"0\"/><w:sz w:val=\"32\"/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Plain\"><w:rPr><w:i/></w:rPr></w:style>";
  EXPECT_EQ(default_font_size(package_of(builder)), 12.0);
  const auto table = style_table(package_of(builder));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("Heading1").sz, 16.0);
  EXPECT_TRUE(table.at("Heading1").bold);  // any w:b marks the style bold

  builder.styles = "<w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val=\"22\"/></w:rPr></w:rPrDefault></w:docDefaults>" +
                   builder.styles;
  EXPECT_EQ(default_font_size(package_of(builder)), 11.0);
}

TEST(NumberFormats, Table) {
  struct Case {
    long long value;
    const char* format;
    const char* expected;
  };
  for (const Case& c : {Case{12, "chineseCounting", "十二"}, Case{10, "chineseCounting", "十"},
                        Case{20, "ideographDigital", "二十"}, Case{35, "chineseCountingThousand", "三十五"}, Case{2, "taiwaneseCountingThousand", "二"},
                        Case{100, "chineseCounting", "100"}, Case{0, "chineseCounting", "0"},
                        Case{14, "upperRoman", "XIV"}, Case{1994, "lowerRoman", "mcmxciv"}, Case{0, "upperRoman", ""},
                        Case{27, "lowerLetter", "a"}, Case{2, "upperLetter", "B"}, Case{7, "decimal", "7"},
                        Case{3, "decimalEnclosedCircle", "③"}, Case{21, "decimalEnclosedCircle", "21"},
                        Case{5, "somethingNew", "5"}}) {
    EXPECT_EQ(format_number(c.value, c.format), c.expected) << c.format << " " << c.value;
  }
}

std::string level(int ilvl, const std::string& format, const std::string& text, const std::string& extra = "") {
  return "<w:lvl w:ilvl=\"" + std::to_string(ilvl) + "\"><w:start w:val=\"1\"/><w:numFmt w:val=\"" + format +
         "\"/><w:lvlText w:val=\"" + text + "\"/>" + extra + "</w:lvl>";
}

std::vector<std::string> labels(const NumberingTable& table, const std::vector<std::pair<std::string, int>>& uses) {
  NumberLabeler labeler(table);
  std::vector<std::string> out;
  for (const auto& [id, lvl] : uses) out.push_back(labeler.label(id, lvl));
  return out;
}

TEST(Numbering, LabelsWithFormatsAndSuffixes) {
  PackageBuilder builder;
  builder.body = para("x");
  builder.numbering = "<w:abstractNum w:abstractNumId=\"0\">" + level(0, "chineseCounting", "%1.") +
                      "</w:abstractNum><w:abstractNum w:abstractNumId=\"1\">" +
                      level(0, "decimal", "%1.", "<w:suff w:val=\"space\"/>") +
                      "</w:abstractNum><w:abstractNum w:abstractNumId=\"2\">" + level(0, "bullet", "•") +
                      "</w:abstractNum>"
                      "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
                      "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num>"
                      "<w:num w:numId=\"3\"><w:abstractNumId w:val=\"2\"/></w:num>"
                      "<w:num w:numId=\"4\"><w:abstractNumId w:val=\"9\"/></w:num>";
  const auto table = numbering_table(package_of(builder));
  std::vector<std::pair<std::string, int>> uses(12, {"1", 0});
  EXPECT_EQ(labels(table, uses).back(), "十二.\t");
  std::vector<std::pair<std::string, int>> spaced(12, {"2", 0});
  EXPECT_EQ(labels(table, spaced).back(), "12. ");
  EXPECT_EQ(labels(table, {{"3", 0}, {"0", 0}, {"", 0}, {"4", 0}, {"77", 0}}),
            (std::vector<std::string>{"", "", "", "", ""}));
  // A missing level falls back to level 0's definition.
  EXPECT_EQ(labels(table, {{"2", 3}}), (std::vector<std::string>{"1. "}));
}

// The counters of deeper levels restart when an outer level advances, as word processors number
// lists (1, 1.1, 1.2, 2, 2.1), unless w:lvlRestart says otherwise; w:startOverride restarts a
// list instance.
TEST(Numbering, DeeperLevelsRestartWhenAnOuterLevelAdvances) {
  PackageBuilder builder;
  builder.body = para("x");
  const std::string three_levels = level(0, "decimal", "%1.") + level(1, "decimal", "%1.%2") +
                                   level(2, "lowerLetter", "(%3)");
  builder.numbering =
      "<w:abstractNum w:abstractNumId=\"0\">" + three_levels + "</w:abstractNum>"
      "<w:abstractNum w:abstractNumId=\"1\">" + level(0, "decimal", "%1.") +
      level(1, "decimal", "%1.%2", "<w:lvlRestart w:val=\"0\"/>") + "</w:abstractNum>"
      "<w:abstractNum w:abstractNumId=\"2\">" + level(0, "decimal", "%1.") + level(1, "upperLetter", "%2.") +
      level(2, "decimal", "%3)", "<w:lvlRestart w:val=\"1\"/>") + "</w:abstractNum>"
      "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
      "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num>"
      "<w:num w:numId=\"3\"><w:abstractNumId w:val=\"2\"/></w:num>"
      "<w:num w:numId=\"4\"><w:abstractNumId w:val=\"0\"/><w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"5\"/>"
      "</w:lvlOverride></w:num>"
      "<w:num w:numId=\"5\"><w:abstractNumId w:val=\"0\"/><w:lvlOverride w:ilvl=\"1\"><w:lvl w:ilvl=\"1\">"
      "<w:start w:val=\"3\"/><w:numFmt w:val=\"upperRoman\"/><w:lvlText w:val=\"%2:\"/></w:lvl></w:lvlOverride></w:num>";
  const auto table = numbering_table(package_of(builder));
  EXPECT_EQ(labels(table, {{"1", 0}, {"1", 1}, {"1", 1}, {"1", 0}, {"1", 1}, {"1", 2}, {"1", 2}, {"1", 1}, {"1", 2}}),
            (std::vector<std::string>{"1.\t", "1.1\t", "1.2\t", "2.\t", "2.1\t", "(a)\t", "(b)\t", "2.2\t", "(a)\t"}));
  // lvlRestart 0: level 1 never restarts.
  EXPECT_EQ(labels(table, {{"2", 0}, {"2", 1}, {"2", 1}, {"2", 0}, {"2", 1}}),
            (std::vector<std::string>{"1.\t", "1.1\t", "1.2\t", "2.\t", "2.3\t"}));
  // lvlRestart 1: level 2 restarts after level 0 only, not after level 1.
  EXPECT_EQ(labels(table, {{"3", 0}, {"3", 2}, {"3", 1}, {"3", 2}, {"3", 0}, {"3", 2}}),
            (std::vector<std::string>{"1.\t", "1)\t", "A.\t", "2)\t", "2.\t", "1)\t"}));
  EXPECT_EQ(labels(table, {{"4", 0}, {"4", 0}, {"1", 0}}), (std::vector<std::string>{"5.\t", "6.\t", "1.\t"}));
  EXPECT_EQ(labels(table, {{"5", 1}, {"5", 1}}), (std::vector<std::string>{"III:\t", "IV:\t"}));
  // An outer level not used yet shows its start value and counts as used.
  EXPECT_EQ(labels(table, {{"1", 1}, {"1", 1}, {"1", 0}}), (std::vector<std::string>{"1.1\t", "1.2\t", "2.\t"}));
  // Instances of one abstract numbering continue one sequence; a start override counts alone.
  EXPECT_EQ(labels(table, {{"1", 0}, {"5", 0}, {"4", 0}, {"1", 0}}),
            (std::vector<std::string>{"1.\t", "2.\t", "5.\t", "3.\t"}));
}

TEST(Numbering, LabelsAreFirstItemsWithTheFirstTextsLook) {
  PackageBuilder builder;
  builder.numbering = "<w:abstractNum w:abstractNumId=\"0\">" + level(0, "decimal", "%1.") +
                      "</w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>";
  const std::string num = "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>";
  builder.body = "<w:p><w:pPr>" + num + "</w:pPr><w:r><w:rPr><w:b/><w:u/><w:sz w:val=\"24\"/></w:rPr><w:t>题</w:t></w:r></w:p>" +
                 "<w:tbl><w:tr><w:tc>" + para("格", num) + "</w:tc></w:tr></w:tbl>" +
                 "<w:sdt><w:sdtContent>" + para("控件里", num) + "</w:sdtContent></w:sdt>";
  const Json blocks = parse(builder.build(), nullptr).blocks;
  EXPECT_EQ(blocks[0]["items"][0], Json::parse(R"({"t":"text","s":"1.\t","auto":true,"b":true,"sz":12.0})"));
  EXPECT_EQ(blocks[0]["list"], true);
  EXPECT_EQ(blocks[1]["rows"][0]["cells"][0]["paras"][0]["items"][0]["s"], "2.\t");
  EXPECT_EQ(blocks[2]["items"][0]["s"], "3.\t");
  EXPECT_EQ(blocks[2]["pi"], 3);
}

}  // namespace
}  // namespace mwk::docview
