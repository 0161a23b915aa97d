#include <gtest/gtest.h>

#include <stdexcept>

#include "docview/docx_content.h"
#include "docview/tests/package_builder.h"

namespace mwk::docview {
namespace {

using testing::PackageBuilder;
using testing::para;

Json first_paragraph(const std::string& body, OmmlConverter omml = default_omml_converter(),
                     const std::string& sect = "") {
  PackageBuilder builder;
  builder.body = body + sect;
  return parse(builder.build(), std::move(omml)).blocks.at(0);
}

std::string texts(const Json& paragraph) {
  std::string out;
  for (const auto& item : paragraph["items"]) {
    if (item["t"] == "text") out += item["s"].get<std::string>();
    if (item["t"] == "math") out += "$" + item["latex"].get<std::string>() + "$";
  }
  return out;
}

TEST(ParagraphWalk, WithoutPropertiesLineHeightIsZeroAndNoSize) {
  const Json p = first_paragraph(para("正文"));
  EXPECT_EQ(p["line_pt"], 0.0);
  EXPECT_FALSE(p.contains("sz"));
  EXPECT_FALSE(p.contains("line_exact"));
  EXPECT_EQ(p["heading"], 10);
  EXPECT_EQ(p["list"], false);
}

TEST(ParagraphWalk, LineHeightFollowsRuleAndGrid) {
  const std::string spacing = "<w:spacing w:line=\"360\" w:lineRule=\"auto\"/>";
  const std::string sized = "<w:p><w:pPr>" + spacing + "<w:rPr><w:sz w:val=\"21\"/></w:rPr></w:pPr><w:r><w:t>行</w:t></w:r></w:p>";
  EXPECT_NEAR(first_paragraph(sized)["line_pt"].get<double>(), 20.4435, 1e-9);
  const std::string grid = "<w:sectPr><w:docGrid w:type=\"lines\" w:linePitch=\"312\"/></w:sectPr>";
  EXPECT_NEAR(first_paragraph(sized, default_omml_converter(), grid)["line_pt"].get<double>(), 23.4, 1e-9);
  const std::string default_grid = "<w:sectPr><w:docGrid w:type=\"default\" w:linePitch=\"312\"/></w:sectPr>";
  EXPECT_NEAR(first_paragraph(sized, default_omml_converter(), default_grid)["line_pt"].get<double>(), 20.4435, 1e-9);
  const std::string exact = "<w:p><w:pPr><w:spacing w:line=\"400\" w:lineRule=\"exact\" w:before=\"100\"/></w:pPr></w:p>";
  const Json p = first_paragraph(exact);
  EXPECT_EQ(p["line_pt"], 20.0);
  EXPECT_EQ(p["line_exact"], true);
  EXPECT_EQ(p["sp_before"], 5.0);
}

TEST(ParagraphWalk, IndentsInCharactersUseTheParagraphSize) {
  const Json p = first_paragraph(
      "<w:p><w:pPr><w:ind w:firstLineChars=\"200\" w:firstLine=\"420\" w:left=\"100\"/><w:jc w:val=\"center\"/>"
      "<w:rPr><w:sz w:val=\"21\"/></w:rPr></w:pPr><w:r><w:t>缩进</w:t></w:r></w:p>");
  EXPECT_DOUBLE_EQ(p["ind_first"].get<double>(), 21.0);
  EXPECT_DOUBLE_EQ(p["indent"].get<double>(), 21.0);
  EXPECT_DOUBLE_EQ(p["ind_left"].get<double>(), 5.0);
  EXPECT_EQ(p["align"], 1);
  const Json hanging = first_paragraph("<w:p><w:pPr><w:ind w:left=\"420\" w:hanging=\"420\"/></w:pPr></w:p>");
  EXPECT_DOUBLE_EQ(hanging["ind_first"].get<double>(), -21.0);
}

TEST(ParagraphWalk, ParagraphSizeIsTheSizeCoveringMostCharacters) {
  const Json p = first_paragraph(
      "<w:p><w:pPr/><w:r><w:rPr><w:sz w:val=\"28\"/></w:rPr><w:t>标题文字</w:t></w:r>"
      "<w:r><w:t>正文正文正文</w:t></w:r></w:p>");
  EXPECT_EQ(p["sz"], 10.5);  // six characters at the default size beat four at 14
}

TEST(ParagraphWalk, RunPropertiesAndJoining) {
  const Json p = first_paragraph(
      "<w:p><w:r><w:rPr><w:b/><w:i w:val=\"0\"/><w:color w:val=\"FF0000\"/><w:vertAlign w:val=\"superscript\"/>"
      "<w:rFonts w:hint=\"eastAsia\"/></w:rPr><w:t>甲</w:t></w:r>"
      "<w:r><w:rPr><w:b w:val=\"true\"/><w:color w:val=\"ff0000\"/><w:vertAlign w:val=\"superscript\"/>"
      "<w:rFonts w:ascii=\"宋体\" w:eastAsia=\"宋体\"/></w:rPr><w:t>乙</w:t></w:r>"
      "<w:r><w:rPr><w:u w:val=\"none\"/><w:color w:val=\"auto\"/><w:highlight w:val=\"yellow\"/></w:rPr><w:t>丙</w:t></w:r></w:p>");
  const auto& items = p["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], Json::parse(R"({"t":"text","s":"甲乙","b":true,"c":"ff0000","va":"sup","ea":true})"));
  EXPECT_EQ(items[1], Json::parse(R"({"t":"text","s":"丙","hl":"yellow"})"));
}

TEST(ParagraphWalk, FootnoteMarkTakesOneCountedPosition) {
  const Json p = first_paragraph("<w:p><w:r><w:t>见注</w:t></w:r><w:r><w:footnoteReference w:id=\"12\"/></w:r></w:p>");
  const auto& items = p["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1], Json::parse(R"({"t":"text","s":"1","va":"sup"})"));
  EXPECT_EQ(items[2], Json::parse(R"({"t":"text","s":"2","va":"sup","auto":true})"));
}

TEST(ParagraphWalk, SymbolCharacters) {
  struct Case {
    const char* font;
    const char* code;
    const char* expected;
  };
  for (const Case& c : {Case{"Symbol", "F061", "α"}, Case{" symbol ", "F0E5", "∑"}, Case{"Symbol", "F02D", "−"},
                        Case{"Symbol", "F056", "ς"}, Case{"Wingdings", "F0FC", "\uF0FC"}, Case{"Arial", "41", "A"},
                        Case{"Arial", "zz", "\uFFFD"}, Case{"Arial", "1F", "\uFFFD"}}) {
    const Json p = first_paragraph(std::string("<w:p><w:r><w:sym w:font=\"") + c.font + "\" w:char=\"" + c.code +
                                   "\"/></w:r></w:p>");
    EXPECT_EQ(texts(p), c.expected) << c.font << " " << c.code;
  }
}

TEST(ParagraphWalk, FieldsAndEquations) {
  const std::string eq_field =
      "<w:p><w:r><w:t>分数</w:t></w:r><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>"
      "<w:r><w:instrText xml:space=\"preserve\"> eq \\f(a,</w:instrText></w:r><w:r><w:instrText>b)</w:instrText></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>结果</w:t></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r><w:r><w:t>后</w:t></w:r></w:p>";
  EXPECT_EQ(texts(first_paragraph(eq_field)), "分数$\\frac{a}{b}$后");
  const std::string page_field =
      "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>3</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>";
  EXPECT_EQ(texts(first_paragraph(page_field)), "3");
  const std::string simple = "<w:p><w:fldSimple w:instr=\"EQ \\r(2)\"><w:r><w:t>x</w:t></w:r></w:fldSimple>"
                             "<w:fldSimple w:instr=\"PAGE\"><w:r><w:t>7</w:t></w:r></w:fldSimple></w:p>";
  EXPECT_EQ(texts(first_paragraph(simple)), "$\\sqrt{2}$7");
  const std::string math_para =
      "<w:p><m:oMathPara><m:oMath><m:r><m:t>x</m:t></m:r></m:oMath><m:oMath><m:r><m:t>y</m:t></m:r></m:oMath></m:oMathPara></w:p>";
  EXPECT_EQ(texts(first_paragraph(math_para)), "$x$");
  EXPECT_EQ(first_paragraph(math_para, nullptr)["items"], Json::parse(R"([{"t":"math","latex":""}])"));
}

TEST(ParagraphWalk, FailedEquationKeepsItsPlainText) {
  const auto failing = [](const xmlNode*) -> std::string { throw std::runtime_error("bad"); };
  const Json p = first_paragraph("<w:p><m:oMath><m:r><m:t> E=mc </m:t></m:r></m:oMath></w:p>", failing);
  EXPECT_EQ(p["items"][0], Json::parse(R"({"t":"math","latex":"","error":"公式无法解析","text":"E=mc"})"));
}

TEST(ParagraphWalk, DeletedTextIsNeverShownInsertedTextIs) {
  const Json p = first_paragraph(
      "<w:p><w:del><w:r><w:delText>旧</w:delText><w:t>旧</w:t></w:r></w:del><w:ins><w:r><w:t>新</w:t></w:r></w:ins>"
      "<w:hyperlink><w:r><w:t>链</w:t></w:r></w:hyperlink><w:sdt><w:sdtContent><w:r><w:t>控</w:t></w:r></w:sdtContent></w:sdt>"
      "<w:moveFrom><w:r><w:t>移走</w:t></w:r></w:moveFrom></w:p>");
  EXPECT_EQ(texts(p), "新链控");
}

TEST(ParagraphWalk, TabsBreaksAndHyphens) {
  const Json p = first_paragraph("<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:noBreakHyphen/><w:softHyphen/></w:r></w:p>");
  EXPECT_EQ(texts(p), "a\tb\n\u2011\u00AD");
}

TEST(ParagraphWalk, HeadingsFromStylesAndOutlineLevels) {
  struct Case {
    const char* ppr;
    int heading;
  };
  for (const Case& c : {Case{"<w:pStyle w:val=\"Heading2\"/>", 2}, Case{"<w:pStyle w:val=\"3\"/>", 3},
                        Case{"<w:pStyle w:val=\"My heading 4\"/>", 4}, Case{"<w:pStyle w:val=\"Title\"/>", 10},
                        Case{"<w:pStyle w:val=\"Title\"/><w:outlineLvl w:val=\"0\"/>", 1}}) {
    EXPECT_EQ(first_paragraph(para("题", c.ppr))["heading"], c.heading) << c.ppr;
  }
}

}  // namespace
}  // namespace mwk::docview
