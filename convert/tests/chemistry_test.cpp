// \ce{...}: mhchem notation becomes the MathML of the equivalent hand-written LaTeX.
#include <gtest/gtest.h>

#include <string>

#include "convert/chain.h"
#include "foundation/errors.h"

namespace mwk {
namespace {

const std::string kOpen =
    "<math xmlns=\"http://www.w3.org/1998/Math/MathML\" display=\"inline\">";

std::string body(const std::string& latex) {
  std::string out = latex_to_mathml(latex);
  EXPECT_EQ(out.rfind(kOpen, 0), 0u) << out;
  if (out.size() < kOpen.size() + 7) return "";
  return out.substr(kOpen.size(), out.size() - kOpen.size() - 7);
}

std::string up(const std::string& letter) {
  return "<mi mathvariant=\"normal\">" + letter + "</mi>";
}

struct Shape {
  const char* name;
  std::string chemistry;
  std::string mathml;
};

class ChemistryShape : public testing::TestWithParam<Shape> {};

TEST_P(ChemistryShape, BuildsTheShape) {
  EXPECT_EQ(body("\\ce{" + GetParam().chemistry + "}"), GetParam().mathml);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChemistryShape,
    testing::Values(
        Shape{"counts_are_subscripts_of_upright_symbols", "H2SO4",
              "<mrow><msub>" + up("H") + "<mn>2</mn></msub>" + up("S") + "<msub>" + up("O") +
                  "<mn>4</mn></msub></mrow>"},
        Shape{"two_letter_symbol_and_bracket_count", "Ca(OH)2",
              "<mrow><mrow>" + up("C") + up("a") + "</mrow><msub><mrow><mo>(</mo><mrow>" +
                  up("O") + up("H") + "</mrow><mo>)</mo></mrow><mn>2</mn></msub></mrow>"},
        Shape{"complex_ion_charge_on_bracket", "[Cu(NH3)4]^2+",
              "<msup><mrow><mo>[</mo><mrow><mrow>" + up("C") + up("u") +
                  "</mrow><msub><mrow><mo>(</mo><mrow>" + up("N") + "<msub>" + up("H") +
                  "<mn>3</mn></msub></mrow><mo>)</mo></mrow><mn>4</mn></msub></mrow><mo>]</mo>"
                  "</mrow><mrow><mn>2</mn><mo>+</mo></mrow></msup>"},
        Shape{"count_and_charge_share_the_symbol", "NH4+",
              "<mrow>" + up("N") + "<msubsup>" + up("H") + "<mn>4</mn><mo>+</mo></msubsup></mrow>"},
        Shape{"equation_with_condition_above", "2H2 + O2 ->[点燃] 2H2O",
              "<mrow><mn>2</mn><msub>" + up("H") + "<mn>2</mn></msub><mo>+</mo><msub>" + up("O") +
                  "<mn>2</mn></msub><mover><mo stretchy=\"true\">→</mo><mtext>点燃</mtext></mover>"
                  "<mn>2</mn><msub>" + up("H") + "<mn>2</mn></msub>" + up("O") + "</mrow>"},
        Shape{"isotope_prescripts", "^{14}_{6}C",
              "<mrow><msubsup><mrow/><mn>6</mn><mn>14</mn></msubsup>" + up("C") + "</mrow>"},
        Shape{"empty_argument", "", "<mrow/>"}),
    [](const testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// The same reading written out by hand: what each mhchem rule must come to.
struct Equivalent {
  const char* name;
  std::string chemistry;
  std::string latex;
};

class ChemistryReadsAs : public testing::TestWithParam<Equivalent> {};

TEST_P(ChemistryReadsAs, HandWrittenLatex) {
  EXPECT_EQ(latex_to_mathml("\\ce{" + GetParam().chemistry + "}"),
            latex_to_mathml("{" + GetParam().latex + "}"))
      << GetParam().chemistry;
}

INSTANTIATE_TEST_SUITE_P(
    Formulas, ChemistryReadsAs,
    testing::Values(
        Equivalent{"brackets_with_counts", "Fe2(SO4)3",
                   "\\mathrm{Fe}_{2}(\\mathrm{S}\\mathrm{O}_{4})_{3}"},
        Equivalent{"coefficient_fraction", "1/2O2", "\\frac{1}{2}\\mathrm{O}_{2}"},
        Equivalent{"coefficient_decimal", "0.5O2", "0.5\\mathrm{O}_{2}"},
        Equivalent{"adduct_star", "CuSO4*5H2O",
                   "\\mathrm{Cu}\\mathrm{S}\\mathrm{O}_{4}\\cdot 5\\mathrm{H}_{2}\\mathrm{O}"},
        Equivalent{"adduct_dot", "CuSO4.5H2O",
                   "\\mathrm{Cu}\\mathrm{S}\\mathrm{O}_{4}\\cdot 5\\mathrm{H}_{2}\\mathrm{O}"},
        Equivalent{"full_stop_at_end", "H2O.", "\\mathrm{H}_{2}\\mathrm{O}."},
        Equivalent{"states", "NaCl(aq) + H2O(l)",
                   "\\mathrm{Na}\\mathrm{Cl}(\\mathrm{aq})+\\mathrm{H}_{2}\\mathrm{O}(\\mathrm{l})"},
        Equivalent{"isotopes_in_an_equation", "^235_92U + ^{1}_{0}n",
                   "{}^{235}_{92}\\mathrm{U}+{}^{1}_{0}\\mathrm{n}"},
        Equivalent{"bonds", "CH2=CH2 + HC#CH + C6H5-CHO",
                   "\\mathrm{C}\\mathrm{H}_{2}{=}\\mathrm{C}\\mathrm{H}_{2}+\\mathrm{H}\\mathrm{C}"
                   "\\equiv\\mathrm{C}\\mathrm{H}+\\mathrm{C}_{6}\\mathrm{H}_{5}{-}\\mathrm{C}"
                   "\\mathrm{H}\\mathrm{O}"}),
    [](const testing::TestParamInfo<Equivalent>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Charges, ChemistryReadsAs,
    testing::Values(
        // Signs right after a formula are charges; with a space before they are operators.
        Equivalent{"charge_versus_operator", "Na+ + Cl- -> NaCl",
                   "\\mathrm{Na}^{+}+\\mathrm{Cl}^{-}\\rightarrow\\mathrm{Na}\\mathrm{Cl}"},
        Equivalent{"unbraced_charge", "SO4^2- + Fe^3+",
                   "\\mathrm{S}\\mathrm{O}_{4}^{2-}+\\mathrm{Fe}^{3+}"},
        Equivalent{"braced_charge", "Fe^{3+}", "\\mathrm{Fe}^{3+}"},
        Equivalent{"electron_and_minus", "e- - OH-", "\\mathrm{e}^{-}-\\mathrm{O}\\mathrm{H}^{-}"},
        Equivalent{"oxidation_state_upright", "Fe^{II}", "\\mathrm{Fe}^{\\mathrm{II}}"}),
    [](const testing::TestParamInfo<Equivalent>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Arrows, ChemistryReadsAs,
    testing::Values(
        Equivalent{"plain_arrows", "A -> B <- C <-> D <--> E",
                   "\\mathrm{A}\\rightarrow\\mathrm{B}\\leftarrow\\mathrm{C}\\leftrightarrow"
                   "\\mathrm{D}\\rightleftarrows\\mathrm{E}"},
        Equivalent{"equilibria", "A <=> B <=>> C <<=> D",
                   "\\mathrm{A}\\rightleftharpoons\\mathrm{B}\\rightleftharpoons\\mathrm{C}"
                   "\\rightleftharpoons\\mathrm{D}"},
        Equivalent{"arrow_without_spaces", "A->B", "\\mathrm{A}\\rightarrow\\mathrm{B}"},
        Equivalent{"equals_signs", "A = B == C", "\\mathrm{A}=\\mathrm{B}=\\mathrm{C}"},
        Equivalent{"above_and_below_in_braces", "->[{高温}][{催化剂}]",
                   "\\xrightarrow[\\text{催化剂}]{\\text{高温}}"},
        Equivalent{"condition_is_chemistry", "->[MnO2][\\Delta]",
                   "\\xrightarrow[\\Delta]{\\mathrm{Mn}\\mathrm{O}_{2}}"},
        Equivalent{"bracket_inside_condition", "->[(a]",
                   "\\xrightarrow{(\\mathrm{a}}"},
        Equivalent{"equilibrium_with_condition", "<=>[催化剂]",
                   "\\xrightleftharpoons{\\text{催化剂}}"},
        Equivalent{"long_equals_with_conditions", "===[点燃][高温]",
                   "\\xlongequal[\\text{高温}]{\\text{点燃}}"},
        Equivalent{"stacked_conditions", "<-->[a][b]",
                   "\\underset{\\mathrm{b}}{\\overset{\\mathrm{a}}{\\rightleftarrows}}"}),
    [](const testing::TestParamInfo<Equivalent>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    MarksAndMath, ChemistryReadsAs,
    testing::Values(
        Equivalent{"gas_and_precipitate", "CO2 ^ + BaSO4 v",
                   "\\mathrm{C}\\mathrm{O}_{2}\\uparrow+\\mathrm{Ba}\\mathrm{S}\\mathrm{O}_{4}"
                   "\\downarrow"},
        Equivalent{"typed_arrows", "CO2↑ + Cu(OH)2↓",
                   "\\mathrm{C}\\mathrm{O}_{2}\\uparrow+\\mathrm{Cu}(\\mathrm{O}\\mathrm{H})_{2}"
                   "\\downarrow"},
        Equivalent{"v_in_a_formula_is_a_letter", "V2O5 + v2",
                   "\\mathrm{V}_{2}\\mathrm{O}_{5}+\\mathrm{v}_{2}"},
        Equivalent{"math_escape", "$n$H2O", "n\\mathrm{H}_{2}\\mathrm{O}"},
        Equivalent{"commands_and_their_arguments", "\\alpha + \\frac{1}{2}He",
                   "\\alpha+\\frac{1}{2}\\mathrm{He}"},
        Equivalent{"cjk_text", "浓H2SO4", "\\text{浓}\\mathrm{H}_{2}\\mathrm{S}\\mathrm{O}_{4}"}),
    [](const testing::TestParamInfo<Equivalent>& info) { return std::string(info.param.name); });

TEST(Chemistry, IsOneOperandWithinTheFormula) {
  EXPECT_EQ(body("x\\ce{H2O}^2"),
            "<mi>x</mi><msup><mrow><msub>" + up("H") + "<mn>2</mn></msub>" + up("O") +
                "</mrow><mn>2</mn></msup>");
}

TEST(Chemistry, GoesThroughToOmml) {
  const std::string oxide = latex_to_omml("\\ce{Fe2O3}");
  EXPECT_NE(oxide.find("<m:sSub><m:e><m:r><m:rPr><m:sty m:val=\"p\"/></m:rPr><m:t>Fe</m:t>"),
            std::string::npos)
      << oxide;
  EXPECT_EQ(latex_to_omml("\\ce{CaCO3 ->[高温] CaO + CO2 ^}"),
            latex_to_omml("\\mathrm{Ca}\\mathrm{C}\\mathrm{O}_{3}\\xrightarrow{\\text{高温}}"
                          "\\mathrm{Ca}\\mathrm{O}+\\mathrm{C}\\mathrm{O}_{2}\\uparrow"));
}

struct Malformed {
  const char* name;
  std::string latex;
  std::string reason;
};

class MalformedChemistry : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedChemistry, FailsWithReasonAndPosition) {
  try {
    latex_to_omml(GetParam().latex);
    ADD_FAILURE() << "no error for " << GetParam().latex;
  } catch (const ConversionError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedChemistry,
    testing::Values(
        Malformed{"no_argument", "x\\ce", "\\ce 缺少参数（第 5 个字符）"},
        Malformed{"unbraced_argument", "\\ce H2O", "\\ce 缺少参数（第 5 个字符）"},
        Malformed{"unclosed_argument", "\\ce{H2O", "缺少右花括号（第 4 个字符）"},
        Malformed{"unclosed_inner_brace", "\\ce{{H2O}", "缺少右花括号（第 4 个字符）"},
        Malformed{"unknown_arrow", "\\ce{A <= B}", "无法识别的箭头 <=（第 7 个字符）"},
        Malformed{"long_run_quoted_by_its_start", "\\ce{A " + std::string(5000, '<') + "}",
                  "无法识别的箭头 <<<<<<…（第 7 个字符）"},
        Malformed{"dashes_and_equals", "\\ce{A -= B}", "无法识别的箭头 -=（第 7 个字符）"},
        Malformed{"unclosed_dollar", "\\ce{A + $x}", "缺少配对的 $（第 9 个字符）"},
        Malformed{"unclosed_condition", "\\ce{A ->[B C}", "箭头上的条件缺少 ]（第 9 个字符）"},
        Malformed{"condition_cut_by_brace", "\\ce{{A ->[B} C]}", "箭头上的条件缺少 ]（第 10 个字符）"},
        Malformed{"arrow_with_conditions_in_condition", "\\ce{->[->[x]]}",
                  "箭头上的条件里不能再写带条件的箭头（第 10 个字符）"},
        Malformed{"ce_inside_ce", "\\ce{H2O \\ce{H2}}", "\\ce 里不能再写 \\ce（第 9 个字符）"},
        Malformed{"ce_inside_math_escape", "\\ce{$\\ce{H2}$}", "\\ce 里不能再写 \\ce（第 6 个字符）"},
        // The parser's own errors point into the argument, not into the generated LaTeX.
        Malformed{"parser_error_points_into_argument", "\\ce{Na & Cl}",
                  "& 只能用在表格或对齐环境中（第 8 个字符）"},
        Malformed{"missing_script_at_argument_end", "\\ce{H2O_}", "下标缺少内容（第 9 个字符）"},
        Malformed{"unknown_command_inside", "\\ce{H2 + \\foo}", "未知命令 \\foo（第 10 个字符）"},
        Malformed{"tag_inside", "\\ce{A\\tag{1}}", "\\ce 里不能用 \\tag（第 1 个字符）"}),
    [](const testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

TEST(MalformedChemistry, DeepBracesInsideFailInsteadOfOverflowing) {
  std::string deep = "\\ce{" + std::string(5000, '{') + "H2O" + std::string(5000, '}') + "}";
  EXPECT_THROW(latex_to_omml(deep), ConversionError);
  // The formula's own depth counts on from where \ce stands: each part alone is within the
  // limit, together they are not.
  std::string outer;
  for (int i = 0; i < 30; ++i) outer += "\\sqrt{";
  const std::string closers(30, '}');
  const std::string braced = "\\ce{" + std::string(40, '{') + "H" + std::string(40, '}') + "}";
  EXPECT_NO_THROW(latex_to_omml(outer + "H" + closers));
  EXPECT_NO_THROW(latex_to_omml(braced));
  EXPECT_THROW(latex_to_omml(outer + braced + closers), ConversionError);
}

TEST(Chemistry, HugeCountsStayText) {
  std::string digits(10000, '9');
  EXPECT_EQ(body("\\ce{H" + digits + "}"), "<msub>" + up("H") + "<mn>" + digits + "</mn></msub>");
}

}  // namespace
}  // namespace mwk
