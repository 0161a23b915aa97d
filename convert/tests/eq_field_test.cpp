// EQ field codes to LaTeX: a table of field codes and the exact result.
#include "convert/eq_field.h"

#include <gtest/gtest.h>

namespace mwk {
namespace {

struct Case {
  const char* label;
  std::string code;
  std::string latex;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class EqFieldCases : public ::testing::TestWithParam<Case> {};

TEST_P(EqFieldCases, ConvertsToLatex) {
  const Case& c = GetParam();
  const FieldConversion result = convert_field(c.code);
  EXPECT_EQ(result.kind, FieldConversion::Kind::math) << c.label;
  EXPECT_EQ(result.text, c.latex) << c.label;
  EXPECT_EQ(eq_to_latex(c.code), c.latex) << c.label;
}

const Case CASES[] = {
    {"fraction", "eq \\f(a,b)", "\\frac{a}{b}"},
    {"upper case with a format switch", "EQ \\F(1,2) \\* MERGEFORMAT", "\\frac{1}{2}"},
    {"root with index", "eq \\r(3,x)", "\\sqrt[3]{x}"},
    {"root with a blank index", "eq \\r(,x)", "\\sqrt{x}"},
    {"square root", "eq \\r(x)", "\\sqrt{x}"},
    {"superscript", "eq x\\s\\up5(2)", "x^{2}"},
    {"subscript", "eq x\\s\\do5(1)", "x_{1}"},
    {"script without switches is a superscript", "eq x\\s(2)", "x^{2}"},
    {"integral", "eq \\i(0,1,x)", "\\int_{0}^{1}{x}"},
    {"overstrike", "eq \\o(v,\u2192)", "\\overset{\u2192}{v}"},
    {"overstrike with one argument", "eq \\o(v)", "v"},
    {"system of equations",
     "eq \\b\\lc\\{(\\a\\vs4\\al\\co1(x+y=1,x-y=2))",
     "\\left\\{ \\begin{array}{l}x+y=1 \\\\ x-y=2\\end{array} \\right."},
    {"escaped brackets in switches", "eq \\b\\lc\\(\\rc\\)(\\f(P,U))", "\\left( \\frac{P}{U} \\right)"},
    {"brackets by default", "eq \\b(x)", "\\left( x \\right)"},
    {"bc mirrors", "eq \\b\\bc\\[(x)", "\\left[ x \\right]"},
    {"angle brackets", "eq \\b\\bc\\<(x)", "\\left\\langle x \\right\\rangle"},
    {"right bracket only", "eq \\b\\rc\\|(x)", "\\left. x \\right|"},
    {"two-column array", "eq \\a\\co2(a,b,c,d)", "\\begin{array}{ll}a & b \\\\ c & d\\end{array}"},
    {"array drops blank cells, a single cell is itself", "eq \\a( ,x, )", "x"},
    {"column count beyond reason is capped", "eq \\a\\co99999999999(a,b)",
     "\\begin{array}{" + std::string(64, 'l') + "}a & b\\end{array}"},
    {"wrong argument count joins the arguments", "eq \\f(a,b,c)", "a b c"},
    {"integral with too few arguments", "eq \\i(a,b)", "a b"},
    {"unknown operator keeps its letters", "eq \\unknown(x)", "unknown(x)"},
    {"escaped parentheses", "eq \\(x\\)", "(x)"},
    {"unmatched group keeps everything", "eq \\f(a,b", "f(a,b"},
    {"symbol table", "eq mgtan\u03B8", "mgtan\\theta"},
    {"symbol-font alpha equals alpha", "eq \uF061+\u03B1", "\\alpha +\\alpha"},
    {"symbol-font brackets and operators", "eq \\f\uF028a\uF02Bb,2\uF029", "\\frac{a+b}{2}"},
    {"full-width hyphen and relations", "eq a\uFF0Db\u2264c", "a-b\\leq c"},
    {"nested operators", "eq \\f(\\r(2),\\s\\up(2)(x))", "\\frac{\\sqrt{2}}{^{2}(x)}"},
    {"commas inside nested groups do not cut", "eq \\f(\\b(a,b),c)", "\\frac{\\left( a b \\right)}{c}"},
    {"whitespace collapses", "eq   a  \\f( x ,  y )  ", "a \\frac{ x }{ y }"},
    {"any code beginning with eq", "equation", "uation"},
    {"lone backslash at the end", "eq x\\", "x"},
};

INSTANTIATE_TEST_SUITE_P(Table, EqFieldCases, ::testing::ValuesIn(CASES));

TEST(EqField, OtherFieldsAndEmptyCodesAreNotEquations) {
  for (const char* code : {"", "PAGE", " HYPERLINK \"x\"", "e", "  "}) {
    const FieldConversion result = convert_field(code);
    EXPECT_EQ(result.kind, FieldConversion::Kind::none) << code;
    EXPECT_EQ(result.text, "") << code;
  }
}

TEST(EqField, TooDeepNestingIsHandedBackAsText) {
  std::string code = "eq ";
  for (int i = 0; i < 1000; ++i) code += "\\f(";
  code += "x";
  for (int i = 0; i < 1000; ++i) code += ",1)";
  const FieldConversion result = convert_field(code);
  EXPECT_EQ(result.kind, FieldConversion::Kind::text);
  EXPECT_EQ(result.text, code.substr(3));
}

TEST(EqField, LongSwitchChainsStayLinear) {
  // Each backslash would otherwise rescan the rest of the chain.
  std::string code = "eq ";
  for (int i = 0; i < 200000; ++i) code += "\\f";
  const FieldConversion result = convert_field(code);
  ASSERT_EQ(result.kind, FieldConversion::Kind::math);
  EXPECT_EQ(result.text.size(), 200000u);
}

}  // namespace
}  // namespace mwk
