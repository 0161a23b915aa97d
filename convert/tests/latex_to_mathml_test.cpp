// LaTeX -> MathML: the shape our converter gives each construct.
#include <gtest/gtest.h>

#include <string>

#include "convert/chain.h"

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

struct Case {
  const char* name;
  std::string latex;
  std::string mathml;
};

class LatexToMathml : public testing::TestWithParam<Case> {};

TEST_P(LatexToMathml, BuildsTheShape) { EXPECT_EQ(body(GetParam().latex), GetParam().mathml); }

std::string name_of(const testing::TestParamInfo<Case>& info) { return info.param.name; }

const std::string kApply = "<mo>\u2061</mo>";

INSTANTIATE_TEST_SUITE_P(
    Tokens, LatexToMathml,
    testing::Values(
        Case{"letters_digits_decimal", "ab 12.5x", "<mi>a</mi><mi>b</mi><mn>12.5</mn><mi>x</mi>"},
        Case{"minus_is_minus_sign", "a-b*c", "<mi>a</mi><mo>−</mo><mi>b</mi><mo>∗</mo><mi>c</mi>"},
        Case{"point_without_digit", "3.", "<mn>3</mn><mo>.</mo>"},
        Case{"greek", "\\alpha\\varepsilon\\Gamma",
             "<mi>α</mi><mi>ε</mi><mi mathvariant=\"normal\">Γ</mi>"},
        Case{"operators", "\\pm\\times\\div\\cdot\\le\\ne\\approx\\in\\notin\\subseteq\\perp",
             "<mo>±</mo><mo>×</mo><mo>÷</mo><mo>⋅</mo><mo>≤</mo><mo>≠</mo><mo>≈</mo><mo>∈</mo>"
             "<mo>∉</mo><mo>⊆</mo><mo>⊥</mo>"},
        Case{"ordinary_symbols", "\\infty\\partial\\nabla\\forall\\angle\\degree",
             "<mi>∞</mi><mi>∂</mi><mi>∇</mi><mi>∀</mi><mi>∠</mi><mi>°</mi>"},
        Case{"because_therefore", "\\because\\therefore", "<mo>∵</mo><mo>∴</mo>"},
        Case{"negations", "\\not= \\not\\in \\not\\perp",
             "<mo>≠</mo><mo>∉</mo><mo>⊥\u0338</mo>"},
        Case{"escapes", "\\%\\$\\&\\#\\_\\{\\}",
             "<mi>%</mi><mi>$</mi><mi>&amp;</mi><mi>#</mi><mi>_</mi><mo>{</mo><mo>}</mo>"},
        Case{"dots", "\\ldots\\cdots\\vdots\\ddots", "<mo>…</mo><mo>⋯</mo><mi>⋮</mi><mo>⋱</mo>"},
        Case{"cjk_run_one_identifier", "速度v", "<mi>速度</mi><mi>v</mi>"},
        Case{"typed_unicode_symbols", "a≤b×c", "<mi>a</mi><mo>≤</mo><mi>b</mi><mo>×</mo><mi>c</mi>"},
        Case{"comment_dropped", "a % note\n+b", "<mi>a</mi><mo>+</mo><mi>b</mi>"},
        Case{"degree_circle", "30^\\circ", "<msup><mn>30</mn><mo>∘</mo></msup>"}),
    name_of);

INSTANTIATE_TEST_SUITE_P(
    Fractions, LatexToMathml,
    testing::Values(
        Case{"frac", "\\frac{a+1}{2}",
             "<mfrac><mrow><mi>a</mi><mo>+</mo><mn>1</mn></mrow><mn>2</mn></mfrac>"},
        Case{"frac_single_tokens", "\\frac12", "<mfrac><mn>1</mn><mn>2</mn></mfrac>"},
        Case{"dfrac", "\\dfrac ab",
             "<mstyle displaystyle=\"true\" scriptlevel=\"0\"><mfrac><mi>a</mi><mi>b</mi></mfrac>"
             "</mstyle>"},
        Case{"tfrac", "\\tfrac ab",
             "<mstyle displaystyle=\"false\"><mfrac><mi>a</mi><mi>b</mi></mfrac></mstyle>"},
        Case{"cfrac", "\\cfrac{1}{x}",
             "<mstyle displaystyle=\"true\" scriptlevel=\"0\"><mfrac><mn>1</mn><mi>x</mi></mfrac>"
             "</mstyle>"},
        Case{"binom", "\\binom nk",
             "<mrow><mo>(</mo><mfrac linethickness=\"0\"><mi>n</mi><mi>k</mi></mfrac><mo>)</mo>"
             "</mrow>"},
        Case{"dbinom", "\\dbinom nk",
             "<mstyle displaystyle=\"true\" scriptlevel=\"0\"><mrow><mo>(</mo><mfrac "
             "linethickness=\"0\"><mi>n</mi><mi>k</mi></mfrac><mo>)</mo></mrow></mstyle>"},
        Case{"over", "{a+b \\over c}",
             "<mfrac><mrow><mi>a</mi><mo>+</mo><mi>b</mi></mrow><mi>c</mi></mfrac>"},
        Case{"choose", "{n \\choose k}",
             "<mrow><mo>(</mo><mfrac linethickness=\"0\"><mi>n</mi><mi>k</mi></mfrac><mo>)</mo>"
             "</mrow>"},
        Case{"sqrt", "\\sqrt{x}", "<msqrt><mi>x</mi></msqrt>"},
        Case{"nth_root", "\\sqrt[3]{x+1}",
             "<mroot><mrow><mi>x</mi><mo>+</mo><mn>1</mn></mrow><mn>3</mn></mroot>"}),
    name_of);

INSTANTIATE_TEST_SUITE_P(
    Scripts, LatexToMathml,
    testing::Values(
        Case{"sub_sup", "x_i^2", "<msubsup><mi>x</mi><mi>i</mi><mn>2</mn></msubsup>"},
        Case{"sup_takes_one_digit", "x^23", "<msup><mi>x</mi><mn>2</mn></msup><mn>3</mn>"},
        Case{"prime", "f'", "<msup><mi>f</mi><mo>′</mo></msup>"},
        Case{"double_prime_then_sup", "f''^2",
             "<msup><mi>f</mi><mrow><mo>′′</mo><mn>2</mn></mrow></msup>"},
        Case{"sub_and_prime", "y_1'", "<msubsup><mi>y</mi><mn>1</mn><mo>′</mo></msubsup>"},
        Case{"empty_base", "{}^{14}C", "<msup><mrow/><mn>14</mn></msup><mi>C</mi>"},
        Case{"sum_limits", "\\sum_{i=1}^n i",
             "<munderover><mo>∑</mo><mrow><mi>i</mi><mo>=</mo><mn>1</mn></mrow><mi>n</mi>"
             "</munderover><mi>i</mi>"},
        Case{"sum_nolimits", "\\sum\\nolimits_i", "<msub><mo>∑</mo><mi>i</mi></msub>"},
        Case{"integral_side", "\\int_0^1", "<msubsup><mo>∫</mo><mn>0</mn><mn>1</mn></msubsup>"},
        Case{"integral_limits", "\\int\\limits_0^1",
             "<munderover><mo>∫</mo><mn>0</mn><mn>1</mn></munderover>"},
        Case{"other_large_operators", "\\iint\\iiint\\oint\\bigcup\\bigcap\\prod",
             "<mo>∬</mo><mo>∭</mo><mo>∮</mo><mo>⋃</mo><mo>⋂</mo><mo>∏</mo>"}),
    name_of);

INSTANTIATE_TEST_SUITE_P(
    Functions, LatexToMathml,
    testing::Values(
        Case{"sin_x", "\\sin x", "<mrow><mi>sin</mi>" + kApply + "<mi>x</mi></mrow>"},
        Case{"sin_squared", "\\sin^2\\theta",
             "<mrow><msup><mi>sin</mi><mn>2</mn></msup>" + kApply + "<mi>θ</mi></mrow>"},
        Case{"log_parenthesised", "\\log(x+1)",
             "<mrow><mi>log</mi>" + kApply +
                 "<mrow><mo>(</mo><mrow><mi>x</mi><mo>+</mo><mn>1</mn></mrow><mo>)</mo></mrow></mrow>"},
        Case{"lim_under", "\\lim_{x\\to0}\\frac1x",
             "<mrow><munder><mi>lim</mi><mrow><mi>x</mi><mo>→</mo><mn>0</mn></mrow></munder>" +
                 kApply + "<mfrac><mn>1</mn><mi>x</mi></mfrac></mrow>"},
        Case{"function_before_operator_stands_alone", "\\max = 3",
             "<mi>max</mi><mo>=</mo><mn>3</mn>"},
        Case{"nested_functions", "\\sin\\cos x",
             "<mrow><mi>sin</mi>" + kApply + "<mrow><mi>cos</mi>" + kApply +
                 "<mi>x</mi></mrow></mrow>"},
        Case{"operatorname", "\\operatorname{lcm} n",
             "<mrow><mi>lcm</mi>" + kApply + "<mi>n</mi></mrow>"},
        Case{"operatorname_star_limits", "\\operatorname*{argmax}_x",
             "<munder><mi>argmax</mi><mi>x</mi></munder>"}),
    name_of);

// What Chinese textbooks and the documents vision models read from write beyond plain LaTeX.
INSTANTIATE_TEST_SUITE_P(
    TextbookForms, LatexToMathml,
    testing::Values(
        Case{"arc_over_chord", "\\overparen{AB}",
             "<mover accent=\"true\"><mrow><mi>A</mi><mi>B</mi></mrow>"
             "<mo stretchy=\"true\">⏜</mo></mover>"},
        Case{"arc_under", "\\underparen{AB}",
             "<munder><mrow><mi>A</mi><mi>B</mi></mrow><mo stretchy=\"true\">⏝</mo></munder>"},
        Case{"upright_pi", "\\uppi r", "<mi mathvariant=\"normal\">π</mi><mi>r</mi>"},
        Case{"number_set_short_form", "x\\in\\R", "<mi>x</mi><mo>∈</mo><mi>ℝ</mi>"},
        Case{"blackboard_bold_plain_tex", "\\Bbb Z", "<mi mathvariant=\"double-struck\">Z</mi>"},
        Case{"approximately_equal_dots", "a\\fallingdotseq b",
             "<mi>a</mi><mo>≒</mo><mi>b</mi>"},
        Case{"long_arrow_with_text", "\\xlongrightarrow{a}",
             "<mover><mo stretchy=\"true\">→</mo><mi>a</mi></mover>"},
        Case{"page_layout_ignored", "a\\vspace{2ex}\\vspace*{1ex}\\hfill b", "<mi>a</mi><mi>b</mi>"},
        Case{"typed_squares", "x²+y²", "<msup><mi>x</mi><mn>2</mn></msup><mo>+</mo>"
                                       "<msup><mi>y</mi><mn>2</mn></msup>"},
        Case{"typed_subscript", "H₂O", "<msub><mi>H</mi><mn>2</mn></msub><mi>O</mi>"},
        Case{"typed_script_run", "aⁿ⁺¹₁₂",
             "<msubsup><mi>a</mi><mn>12</mn><mrow><mi>n</mi><mo>+</mo><mn>1</mn></mrow></msubsup>"},
        Case{"typed_prime", "f′(x)",
             "<msup><mi>f</mi><mo>′</mo></msup><mrow><mo>(</mo><mi>x</mi><mo>)</mo></mrow>"},
        Case{"typed_scripts_stay_in_text", "\\text{m²}", "<mtext>m²</mtext>"},
        Case{"units_upright", "25\\celsius", "<mn>25</mn><mi mathvariant=\"normal\">℃</mi>"},
        Case{"colour_box_keeps_text", "\\colorbox{yellow}{重点}",
             "<mstyle mathbackground=\"yellow\"><mtext>重点</mtext></mstyle>"},
        Case{"laps_show_content", "\\mathllap{x}\\raisebox{1pt}{y}", "<mi>x</mi><mtext>y</mtext>"},
        Case{"text_size_ignored", "{\\large x}\\small y", "<mi>x</mi><mi>y</mi>"},
        Case{"smash_shows_content", "\\smash[b]{y}\\mathstrut", "<mi>y</mi>"},
        Case{"root_index_nudges_ignored", "\\sqrt[\\leftroot{-2}\\uproot{2}3]{x}",
             "<mroot><mi>x</mi><mn>3</mn></mroot>"}),
    name_of);

INSTANTIATE_TEST_SUITE_P(
    Accents, LatexToMathml,
    testing::Values(
        Case{"hat", "\\hat x", "<mover accent=\"true\"><mi>x</mi><mo>^</mo></mover>"},
        Case{"widehat", "\\widehat{AB}",
             "<mover accent=\"true\"><mrow><mi>A</mi><mi>B</mi></mrow><mo stretchy=\"true\">^</mo>"
             "</mover>"},
        Case{"vec", "\\vec v", "<mover accent=\"true\"><mi>v</mi><mo>→</mo></mover>"},
        Case{"bar", "\\bar x", "<mover><mi>x</mi><mo stretchy=\"true\">¯</mo></mover>"},
        Case{"overline", "\\overline{AB}",
             "<mover><mrow><mi>A</mi><mi>B</mi></mrow><mo stretchy=\"true\">¯</mo></mover>"},
        Case{"underline", "\\underline x", "<munder><mi>x</mi><mo stretchy=\"true\">_</mo></munder>"},
        Case{"dot_ddot", "\\dot x\\ddot y",
             "<mover accent=\"true\"><mi>x</mi><mo>˙</mo></mover><mover accent=\"true\"><mi>y</mi>"
             "<mo>¨</mo></mover>"},
        Case{"tilde_check_breve", "\\tilde a\\check b\\breve c",
             "<mover accent=\"true\"><mi>a</mi><mo>~</mo></mover><mover accent=\"true\"><mi>b</mi>"
             "<mo>ˇ</mo></mover><mover accent=\"true\"><mi>c</mi><mo>˘</mo></mover>"},
        Case{"acute_grave_ring", "\\acute a\\grave b\\mathring c",
             "<mover accent=\"true\"><mi>a</mi><mo>´</mo></mover><mover accent=\"true\"><mi>b</mi>"
             "<mo>`</mo></mover><mover accent=\"true\"><mi>c</mi><mo>˚</mo></mover>"},
        Case{"arrows_over", "\\overrightarrow{AB}\\overleftarrow a\\overleftrightarrow b",
             "<mover accent=\"true\"><mrow><mi>A</mi><mi>B</mi></mrow><mo stretchy=\"true\">→</mo>"
             "</mover><mover accent=\"true\"><mi>a</mi><mo stretchy=\"true\">←</mo></mover>"
             "<mover accent=\"true\"><mi>b</mi><mo stretchy=\"true\">↔</mo></mover>"},
        Case{"overbrace_label", "\\overbrace{a+b}^{n}",
             "<mover><mover><mrow><mi>a</mi><mo>+</mo><mi>b</mi></mrow><mo stretchy=\"true\">⏞</mo>"
             "</mover><mi>n</mi></mover>"},
        Case{"underbrace_label", "\\underbrace{x}_{\\text{项}}",
             "<munder><munder><mi>x</mi><mo stretchy=\"true\">⏟</mo></munder><mtext>项</mtext>"
             "</munder>"},
        Case{"overset_underset_stackrel", "\\overset{a}{=}\\underset{b}{c}\\stackrel{d}{\\to}",
             "<mover><mo>=</mo><mi>a</mi></mover><munder><mi>c</mi><mi>b</mi></munder>"
             "<mover><mo>→</mo><mi>d</mi></mover>"},
        Case{"xrightarrow_above", "\\xrightarrow{k}",
             "<mover><mo stretchy=\"true\">→</mo><mi>k</mi></mover>"},
        Case{"xrightarrow_under_and_above", "\\xRightarrow[b]{a}",
             "<munderover><mo stretchy=\"true\">⇒</mo><mi>b</mi><mi>a</mi></munderover>"},
        Case{"xleftarrow_under_only", "\\xleftarrow[b]{}",
             "<munder><mo stretchy=\"true\">←</mo><mi>b</mi></munder>"},
        Case{"xleftrightarrow", "\\xleftrightarrow{t}",
             "<mover><mo stretchy=\"true\">↔</mo><mi>t</mi></mover>"}),
    name_of);

const std::string kLeftParen = "<mo fence=\"true\" stretchy=\"true\">(</mo>";
const std::string kRightParen = "<mo fence=\"true\" stretchy=\"true\">)</mo>";

INSTANTIATE_TEST_SUITE_P(
    Delimiters, LatexToMathml,
    testing::Values(
        Case{"left_right", "\\left(a+b\\right)",
             "<mrow>" + kLeftParen + "<mrow><mi>a</mi><mo>+</mo><mi>b</mi></mrow>" + kRightParen +
                 "</mrow>"},
        Case{"left_dot", "\\left.x\\right|_0",
             "<msub><mrow><mi>x</mi><mo fence=\"true\" stretchy=\"true\">|</mo></mrow><mn>0</mn>"
             "</msub>"},
        Case{"middle", "\\left\\{x\\middle|x>0\\right\\}",
             "<mrow><mo fence=\"true\" stretchy=\"true\">{</mo><mi>x</mi><mo stretchy=\"true\">|</mo>"
             "<mrow><mi>x</mi><mo>&gt;</mo><mn>0</mn></mrow><mo fence=\"true\" stretchy=\"true\">}"
             "</mo></mrow>"},
        Case{"angle_and_floor", "\\left\\langle v\\right\\rangle\\left\\lfloor x\\right\\rfloor",
             "<mrow><mo fence=\"true\" stretchy=\"true\">⟨</mo><mi>v</mi><mo fence=\"true\" "
             "stretchy=\"true\">⟩</mo></mrow><mrow><mo fence=\"true\" stretchy=\"true\">⌊</mo>"
             "<mi>x</mi><mo fence=\"true\" stretchy=\"true\">⌋</mo></mrow>"},
        Case{"big", "\\big(\\Bigr]",
             "<mo stretchy=\"true\" minsize=\"1.2em\" maxsize=\"1.2em\">(</mo><mo stretchy=\"true\" "
             "minsize=\"1.8em\" maxsize=\"1.8em\">]</mo>"},
        Case{"plain_parentheses_group", "(a+b)^2",
             "<msup><mrow><mo>(</mo><mrow><mi>a</mi><mo>+</mo><mi>b</mi></mrow><mo>)</mo></mrow>"
             "<mn>2</mn></msup>"},
        Case{"half_open_interval_stays_flat", "[0,1)",
             "<mo>[</mo><mn>0</mn><mo>,</mo><mn>1</mn><mo>)</mo>"}),
    name_of);

INSTANTIATE_TEST_SUITE_P(
    Environments, LatexToMathml,
    testing::Values(
        Case{"matrix", "\\begin{matrix}a&b\\\\c&d\\end{matrix}",
             "<mtable><mtr><mtd><mi>a</mi></mtd><mtd><mi>b</mi></mtd></mtr><mtr><mtd><mi>c</mi>"
             "</mtd><mtd><mi>d</mi></mtd></mtr></mtable>"},
        Case{"pmatrix", "\\begin{pmatrix}1\\end{pmatrix}",
             "<mrow>" + kLeftParen + "<mtable><mtr><mtd><mn>1</mn></mtd></mtr></mtable>" +
                 kRightParen + "</mrow>"},
        Case{"vmatrix", "\\begin{vmatrix}1\\end{vmatrix}",
             "<mrow><mo fence=\"true\" stretchy=\"true\">|</mo><mtable><mtr><mtd><mn>1</mn></mtd>"
             "</mtr></mtable><mo fence=\"true\" stretchy=\"true\">|</mo></mrow>"},
        Case{"cases", "\\begin{cases}1&x>0\\\\0&\\text{否则}\\end{cases}",
             "<mrow><mo fence=\"true\" stretchy=\"true\">{</mo><mtable columnalign=\"left left\">"
             "<mtr><mtd><mn>1</mn></mtd><mtd><mi>x</mi><mo>&gt;</mo><mn>0</mn></mtd></mtr><mtr>"
             "<mtd><mn>0</mn></mtd><mtd><mtext>否则</mtext></mtd></mtr></mtable></mrow>"},
        Case{"rcases", "\\begin{rcases}a\\end{rcases}",
             "<mrow><mtable columnalign=\"left\"><mtr><mtd><mi>a</mi></mtd></mtr></mtable><mo "
             "fence=\"true\" stretchy=\"true\">}</mo></mrow>"},
        Case{"aligned_trailing_row_break", "\\begin{aligned}a&=b\\\\&=c\\\\\\end{aligned}",
             "<mtable columnalign=\"right left\" displaystyle=\"true\"><mtr><mtd><mi>a</mi></mtd>"
             "<mtd><mo>=</mo><mi>b</mi></mtd></mtr><mtr><mtd/><mtd><mo>=</mo><mi>c</mi></mtd></mtr>"
             "</mtable>"},
        Case{"gathered", "\\begin{gathered}a\\\\b\\end{gathered}",
             "<mtable columnalign=\"center\" displaystyle=\"true\"><mtr><mtd><mi>a</mi></mtd></mtr>"
             "<mtr><mtd><mi>b</mi></mtd></mtr></mtable>"},
        Case{"array_lines", "\\begin{array}{c|l}a&b\\\\\\hline c&d\\end{array}",
             "<mtable columnalign=\"center left\" rowlines=\"solid\" columnlines=\"solid\"><mtr>"
             "<mtd><mi>a</mi></mtd><mtd><mi>b</mi></mtd></mtr><mtr><mtd><mi>c</mi></mtd><mtd>"
             "<mi>d</mi></mtd></mtr></mtable>"},
        Case{"array_spec_repeats_and_extras", "\\begin{array}{@{}*{2}{c}|p{2cm}@{\\;}}a&b&c\\end{array}",
             "<mtable columnalign=\"center center left\" columnlines=\"none solid\"><mtr>"
             "<mtd><mi>a</mi></mtd><mtd><mi>b</mi></mtd><mtd><mi>c</mi></mtd></mtr></mtable>"},
        Case{"starred_matrix_alignment", "\\begin{bmatrix*}[r]-1&2\\end{bmatrix*}",
             "<mrow><mo fence=\"true\" stretchy=\"true\">[</mo><mtable columnalign=\"right right\">"
             "<mtr><mtd><mo>−</mo><mn>1</mn></mtd><mtd><mn>2</mn></mtd></mtr></mtable>"
             "<mo fence=\"true\" stretchy=\"true\">]</mo></mrow>"},
        Case{"eqnarray", "\\begin{eqnarray*}a&=&b\\end{eqnarray*}",
             "<mtable columnalign=\"right center left\" displaystyle=\"true\"><mtr><mtd><mi>a</mi>"
             "</mtd><mtd><mo>=</mo></mtd><mtd><mi>b</mi></mtd></mtr></mtable>"},
        Case{"row_spacing_skipped", "\\begin{matrix}a\\\\[2pt]b\\end{matrix}",
             "<mtable><mtr><mtd><mi>a</mi></mtd></mtr><mtr><mtd><mi>b</mi></mtd></mtr></mtable>"},
        Case{"substack", "\\sum_{\\substack{i<n\\\\j}}",
             "<munder><mo>∑</mo><mstyle scriptlevel=\"1\"><mtable columnalign=\"center\"><mtr><mtd>"
             "<mi>i</mi><mo>&lt;</mo><mi>n</mi></mtd></mtr><mtr><mtd><mi>j</mi></mtd></mtr>"
             "</mtable></mstyle></munder>"},
        Case{"smallmatrix", "\\begin{smallmatrix}a\\end{smallmatrix}",
             "<mstyle scriptlevel=\"1\"><mtable><mtr><mtd><mi>a</mi></mtd></mtr></mtable></mstyle>"},
        Case{"top_level_rows", "a\\\\b",
             "<mtable columnalign=\"center\" displaystyle=\"true\"><mtr><mtd><mi>a</mi></mtd></mtr>"
             "<mtr><mtd><mi>b</mi></mtd></mtr></mtable>"}),
    name_of);

INSTANTIATE_TEST_SUITE_P(
    TextFontsSpacing, LatexToMathml,
    testing::Values(
        Case{"text_cjk", "\\text{速度 v}", "<mtext>速度 v</mtext>"},
        Case{"text_edge_spaces_kept", "x\\text{ 米}", "<mi>x</mi><mtext>\u00A0米</mtext>"},
        Case{"text_with_math", "\\text{当 $x>0$ 时}",
             "<mrow><mtext>当\u00A0</mtext><mi>x</mi><mo>&gt;</mo><mn>0</mn><mtext>\u00A0时</mtext>"
             "</mrow>"},
        Case{"textbf_textit", "\\textbf{b}\\textit{i}\\mbox{m}\\textrm{r}",
             "<mtext mathvariant=\"bold\">b</mtext><mtext mathvariant=\"italic\">i</mtext>"
             "<mtext>m</mtext><mtext>r</mtext>"},
        Case{"text_escapes", "\\text{50\\% a\\_b}", "<mtext>50% a_b</mtext>"},
        Case{"mathrm", "\\mathrm{d}x", "<mi mathvariant=\"normal\">d</mi><mi>x</mi>"},
        Case{"font_commands", "\\mathbf{v}\\mathit{A}\\mathsf{s}\\mathtt{t}",
             "<mi mathvariant=\"bold\">v</mi><mi mathvariant=\"italic\">A</mi><mi "
             "mathvariant=\"sans-serif\">s</mi><mi mathvariant=\"monospace\">t</mi>"},
        Case{"blackboard_script_fraktur", "\\mathbb{R}\\mathcal{L}\\mathscr{F}\\mathfrak{g}",
             "<mi mathvariant=\"double-struck\">R</mi><mi mathvariant=\"script\">L</mi><mi "
             "mathvariant=\"script\">F</mi><mi mathvariant=\"fraktur\">g</mi>"},
        Case{"boldsymbol", "\\boldsymbol{\\alpha}\\bm{\\Omega 2}",
             "<mi mathvariant=\"bold-italic\">α</mi><mrow><mi mathvariant=\"bold\">Ω</mi><mn "
             "mathvariant=\"bold\">2</mn></mrow>"},
        Case{"spaces", "a\\,b\\:c\\;d\\!e\\quad f\\qquad g",
             "<mi>a</mi><mspace width=\"0.167em\"/><mi>b</mi><mspace width=\"0.222em\"/><mi>c</mi>"
             "<mspace width=\"0.278em\"/><mi>d</mi><mspace width=\"-0.167em\"/><mi>e</mi><mspace "
             "width=\"1em\"/><mi>f</mi><mspace width=\"2em\"/><mi>g</mi>"},
        Case{"text_spaces", "a\\ b~c",
             "<mi>a</mi><mtext>\u00A0</mtext><mi>b</mi><mtext>\u00A0</mtext><mi>c</mi>"},
        Case{"hspace", "a\\hspace{1cm}b", "<mi>a</mi><mspace width=\"2.845em\"/><mi>b</mi>"},
        Case{"phantoms", "\\phantom{x}\\hphantom{y}\\vphantom{z}",
             "<mphantom><mi>x</mi></mphantom><mpadded height=\"0\" depth=\"0\"><mphantom><mi>y</mi>"
             "</mphantom></mpadded><mpadded width=\"0\"><mphantom><mi>z</mi></mphantom></mpadded>"},
        Case{"boxes", "\\boxed{x}\\fbox{t}",
             "<menclose notation=\"box\"><mi>x</mi></menclose><menclose notation=\"box\"><mtext>t"
             "</mtext></menclose>"},
        Case{"cancels", "\\cancel a\\bcancel b\\xcancel c",
             "<menclose notation=\"updiagonalstrike\"><mi>a</mi></menclose><menclose "
             "notation=\"downdiagonalstrike\"><mi>b</mi></menclose><menclose "
             "notation=\"updiagonalstrike downdiagonalstrike\"><mi>c</mi></menclose>"},
        Case{"color_switch", "a{\\color{red}b c}",
             "<mi>a</mi><mstyle mathcolor=\"red\"><mi>b</mi><mi>c</mi></mstyle>"},
        Case{"textcolor", "\\textcolor{blue}{x}", "<mstyle mathcolor=\"blue\"><mi>x</mi></mstyle>"},
        Case{"styles", "\\displaystyle a{\\scriptstyle b}",
             "<mstyle displaystyle=\"true\" scriptlevel=\"0\"><mi>a</mi><mstyle "
             "displaystyle=\"false\" scriptlevel=\"1\"><mi>b</mi></mstyle></mstyle>"},
        Case{"textstyle", "\\textstyle x",
             "<mstyle displaystyle=\"false\" scriptlevel=\"0\"><mi>x</mi></mstyle>"},
        Case{"tag", "E=mc^2\\tag{1}",
             "<mi>E</mi><mo>=</mo><mi>m</mi><msup><mi>c</mi><mn>2</mn></msup><mspace "
             "width=\"2em\"/><mtext>(1)</mtext>"},
        Case{"tag_star", "x\\tag*{A}", "<mi>x</mi><mspace width=\"2em\"/><mtext>A</mtext>"},
        Case{"mod_forms", "a\\bmod b",
             "<mi>a</mi><mrow><mspace width=\"0.167em\"/><mi>mod</mi><mspace width=\"0.167em\"/>"
             "</mrow><mi>b</mi>"},
        Case{"pmod", "\\pmod{n}",
             "<mrow><mspace width=\"0.167em\"/><mrow><mo>(</mo><mrow><mi>mod</mi><mspace "
             "width=\"0.167em\"/><mi>n</mi></mrow><mo>)</mo></mrow></mrow>"},
        Case{"dollar_delimiters_stripped", "$x$", "<mi>x</mi>"},
        Case{"class_commands_keep_content", "a\\mathbin{\\#}b\\mathop{\\rm lim}_{n}",
             "<mi>a</mi><mi>#</mi><mi>b</mi><munder><mrow><mi mathvariant=\"normal\">l</mi><mi "
             "mathvariant=\"normal\">i</mi><mi mathvariant=\"normal\">m</mi></mrow><mi>n</mi>"
             "</munder>"},
        Case{"label_dropped", "x\\label{eq:1}=1", "<mi>x</mi><mo>=</mo><mn>1</mn>"},
        Case{"display_delimiters_stripped", "\\[x\\]", "<mi>x</mi>"}),
    name_of);

std::string space(const std::string& width) { return "<mspace width=\"" + width + "\"/>"; }

INSTANTIATE_TEST_SUITE_P(
    TexLengths, LatexToMathml,
    testing::Values(
        Case{"kern_unbraced_spaced_signed", "a\\kern1em b\\kern 2pt c\\kern-3pt d\\kern - -1pt",
             "<mi>a</mi>" + space("1em") + "<mi>b</mi>" + space("0.2em") + "<mi>c</mi>" +
                 space("-0.3em") + "<mi>d</mi>" + space("0.1em")},
        Case{"mu_braced_comma_point", "\\mkern18mu\\kern{0.5em}\\mskip 1,5pt\\kern.5EM",
             space("1em") + space("0.5em") + space("0.15em") + space("0.5em")},
        Case{"unit_ends_the_length", "\\kern1emx\\kern2 pt2",
             space("1em") + "<mi>x</mi>" + space("0.2em") + "<mn>2</mn>"},
        Case{"glue_stretch_and_shrink_dropped", "\\hskip 1em plus 2fill minus 3pt x\\hskip1pt{m}",
             space("1em") + "<mi>x</mi>" + space("0.1em") + "<mi>m</mi>"},
        Case{"half_keyword_is_content", "\\hskip 1em pl",
             space("1em") + "<mi>p</mi><mi>l</mi>"},
        Case{"kern_takes_no_stretch", "\\kern1em plus",
             space("1em") + "<mi>p</mi><mi>l</mi><mi>u</mi><mi>s</mi>"},
        Case{"hspace_star", "\\hspace*{1em}\\hspace{2em}", space("1em") + space("2em")}),
    name_of);

INSTANTIATE_TEST_SUITE_P(
    Circled, LatexToMathml,
    testing::Values(
        Case{"numbers_zero_to_twenty", "\\textcircled{0}\\textcircled{1}\\textcircled 9\\textcircled{20}",
             "<mtext>⓪</mtext><mtext>①</mtext><mtext>⑨</mtext><mtext>⑳</mtext>"},
        Case{"letters", "\\textcircled{A}\\textcircled{Z}\\circled{a}\\circled{z}",
             "<mtext>Ⓐ</mtext><mtext>Ⓩ</mtext><mtext>ⓐ</mtext><mtext>ⓩ</mtext>"},
        Case{"others_drawn_as_circle", "\\textcircled{21}\\textcircled{01}\\textcircled{}",
             "<menclose notation=\"circle\"><mtext>21</mtext></menclose><menclose "
             "notation=\"circle\"><mtext>01</mtext></menclose><menclose notation=\"circle\">"
             "<mtext/></menclose>"},
        Case{"inside_text", "\\text{由\\textcircled{2}得}",
             "<mrow><mtext>由</mtext><mtext>②</mtext><mtext>得</mtext></mrow>"}),
    name_of);

INSTANTIATE_TEST_SUITE_P(
    Multicolumn, LatexToMathml,
    testing::Values(
        Case{"array_span_with_lines", "\\begin{array}{|c|c|}\\multicolumn{2}{|l|}{a+b}\\\\c&d\\end{array}",
             "<mtable columnalign=\"center center\" columnlines=\"solid\"><mtr><mtd "
             "columnspan=\"2\" columnalign=\"left\"><mi>a</mi><mo>+</mo><mi>b</mi></mtd></mtr>"
             "<mtr><mtd><mi>c</mi></mtd><mtd><mi>d</mi></mtd></mtr></mtable>"},
        Case{"span_counts_columns", "\\begin{array}{c}a&\\multicolumn{2}{r}{x}\\end{array}",
             "<mtable columnalign=\"center center center\"><mtr><mtd><mi>a</mi></mtd><mtd "
             "columnspan=\"2\" columnalign=\"right\"><mi>x</mi></mtd></mtr></mtable>"},
        Case{"after_hline_rest_of_cell_kept",
             "\\begin{matrix}a&b\\\\\\hline \\multicolumn{1}{l}x y&z\\\\\\multicolumn{2}{c}{}\\end{matrix}",
             "<mtable rowlines=\"solid none\"><mtr><mtd><mi>a</mi></mtd><mtd><mi>b</mi></mtd></mtr><mtr>"
             "<mtd columnalign=\"left\"><mi>x</mi><mi>y</mi></mtd><mtd><mi>z</mi></mtd></mtr><mtr>"
             "<mtd columnspan=\"2\" columnalign=\"center\"/></mtr></mtable>"}),
    name_of);

TEST(LatexToMathml, EveryOperatorNameAppliesToItsArgument) {
  for (const char* name : {"sin", "cos", "tan", "cot", "sec", "csc", "arcsin", "ln", "log", "lg",
                           "exp", "max", "min", "sup", "inf", "det", "gcd", "deg", "dim", "ker",
                           "arg", "Pr"}) {
    EXPECT_EQ(body(std::string("\\") + name + " y"),
              std::string("<mrow><mi>") + name + "</mi>" + kApply + "<mi>y</mi></mrow>")
        << name;
  }
}

TEST(LatexToMathml, MathAndBlockDisplay) {
  EXPECT_EQ(latex_to_mathml("x"),
            "<math xmlns=\"http://www.w3.org/1998/Math/MathML\" display=\"inline\"><mi>x</mi></math>");
}

}  // namespace
}  // namespace mwk
