#include "writer/read_back.h"

#include <gtest/gtest.h>

#include "writer/flat_opc.h"

namespace mwk::writer {
namespace {

const std::string M = "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"";

std::string omath(const std::string& body) { return "<m:oMath " + M + ">" + body + "</m:oMath>"; }
const std::string FRACTION =
    omath("<m:f><m:num><m:r><m:t>a</m:t></m:r></m:num><m:den><m:r><m:t>b</m:t></m:r></m:den></m:f>");
const std::string LINEAR = omath("<m:r><m:t>a/b</m:t></m:r>");

// A read-back as the program gives a range: a flat-OPC package whose paragraph holds `inner`.
std::string read_back(const std::string& inner) {
  return insertion_package("<w:r><w:t>前</w:t></w:r>" + inner);
}

TEST(MathShape, CountsEquationsAndTellsStructuresFromRuns) {
  struct Case {
    std::string xml;
    int equations;
    bool structured;
  };
  const Case cases[] = {
      {FRACTION, 1, true},
      {LINEAR, 1, false},
      {omath("<m:r><m:rPr><m:sty m:val=\"p\"/></m:rPr><m:t>sin</m:t></m:r>"), 1, false},
      {omath("<m:sSup><m:e><m:r><m:t>x</m:t></m:r></m:e><m:sup><m:r><m:t>2</m:t></m:r></m:sup></m:sSup>"), 1, true},
      {omath("<m:d><m:e><m:r><m:t>x</m:t></m:r></m:e></m:d>"), 1, true},
      {omath("<m:nary><m:sub/><m:sup/><m:e><m:r><m:t>x</m:t></m:r></m:e></m:nary>"), 1, true},
      // A structure nested in an argument container still counts.
      {omath("<m:r><m:t>y=</m:t></m:r><m:e><m:rad><m:deg/><m:e/></m:rad></m:e>"), 1, true},
      {"<m:oMathPara " + M + ">" + LINEAR + FRACTION + "</m:oMathPara>", 2, true},
      {read_back(FRACTION), 1, true},
      {read_back(LINEAR), 1, false},
      // The same local names outside the math namespace are not math.
      {read_back("<w:r><w:t>a/b</w:t></w:r>"), 0, false},
      {"<x><f/><m:f " + M + "/></x>", 0, false},
      {"", 0, false},
      {"<m:oMath", 0, false},
  };
  for (const auto& c : cases) {
    const auto shape = math_shape(c.xml);
    EXPECT_EQ(shape.equations, c.equations) << c.xml;
    EXPECT_EQ(shape.structured, c.structured) << c.xml;
  }
}

TEST(MathShape, OnlyAStructuredFormulaReadBackAsRunsIsLeftLinear) {
  const auto inserted = math_shape(insertion_package(FRACTION));
  EXPECT_TRUE(left_linear(inserted, math_shape(read_back(LINEAR))));
  EXPECT_FALSE(left_linear(inserted, math_shape(read_back(FRACTION))));
  // A read-back without the equation (written out without it, or empty) tells nothing.
  EXPECT_FALSE(left_linear(inserted, math_shape(read_back("<w:r><w:t>a/b</w:t></w:r>"))));
  EXPECT_FALSE(left_linear(inserted, math_shape("")));
  // A formula without structures looks the same in both forms.
  EXPECT_FALSE(left_linear(math_shape(LINEAR), math_shape(read_back(LINEAR))));
  // Several equations: the first one is built up and read back; structures of the others say
  // nothing about it.
  const auto two = math_shape(insertion_package(omath("<m:r><m:t>y=</m:t></m:r>") + FRACTION));
  EXPECT_EQ(two.equations, 2);
  EXPECT_TRUE(two.structured);
  EXPECT_FALSE(two.first_structured);
  EXPECT_FALSE(left_linear(two, math_shape(read_back(omath("<m:r><m:t>y=</m:t></m:r>")))));
  EXPECT_TRUE(left_linear(math_shape(insertion_package(FRACTION + LINEAR)), math_shape(read_back(LINEAR))));
}

TEST(AnswerNearTap, OnTheTappedLineInAnyColumn) {
  // A line 18 units high whose top is at 100; the answer's character starts at x = 200.
  const std::array<double, 4> box{200, 100, 12, 18};
  struct Case {
    double x, y;
    bool near;
  };
  const Case cases[] = {
      {205, 109, true},   // on the character
      {200, 100, true},   // its top left corner
      {600, 110, true},   // far right of the answer: the tap was past the line's end, or the
                          // answer is the line's start
      {180, 110, true},   // a character or so left of the answer
      {100, 110, true},   // in the margin left of the line: the line's first character
      {205, 127, true},   // one line height below the middle is still this line
      {205, 160, false},  // two lines further down
      {205, 80, false},   // above the line
  };
  for (const auto& c : cases) EXPECT_EQ(answer_on_tapped_line(c.y, box), c.near) << c.x << "," << c.y;
}

}  // namespace
}  // namespace mwk::writer
