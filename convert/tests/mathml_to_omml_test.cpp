// MathML -> OMML: exact output per element, run property and structure rule.
#include "convert/mathml_to_omml.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/errors.h"

namespace mwk {
namespace {

// Opening tag of the inline equation root, with its namespace declaration. Outputs are compared as
// exact strings, so the prefix, the namespace and the attribute quoting must match byte for byte.
// An empty equation is this tag with its final '>' replaced by "/>".
const std::string kRootOpen =
    "<m:oMath xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\">";

// Wraps a body in a MathML root in the MathML namespace. Attributes are pasted straight after the
// xmlns value, so they must begin with a space, as in " display=\"block\"".
std::string math(const std::string& body, const std::string& attributes = "") {
  return "<math xmlns=\"http://www.w3.org/1998/Math/MathML\"" + attributes + ">" + body +
         "</math>";
}

// The content of the m:oMath root for a MathML body.
std::string inner(const std::string& body) {
  // Converts a whole inline document, so every case here also passes through the root handling.
  std::string out = mathml_to_omml(math(body));
  // A body that converts to nothing yields the self-closing root. That maps to "", so cases such
  // as enclose_longdiv_dropped can expect an empty string.
  if (out == kRootOpen.substr(0, kRootOpen.size() - 1) + "/>") return "";
  // rfind with position 0 returns 0 only when the output starts with kRootOpen; on failure the
  // whole output is printed.
  EXPECT_EQ(out.rfind(kRootOpen, 0), 0u) << out;
  // Cuts off the opening tag and the closing tag. The length arithmetic assumes the output ends
  // exactly with "</m:oMath>".
  return out.substr(kRootOpen.size(), out.size() - kRootOpen.size() - std::string("</m:oMath>").size());
}

// A run without run properties, which is what an ordinary italic token becomes, e.g. run("x") for
// <mi>x</mi>.
std::string run(const std::string& text) { return "<m:r><m:t>" + text + "</m:t></m:r>"; }
// The properties are pasted as given, so a case must list them in the converter's order: m:scr
// before m:sty in double_struck, m:nor before m:sty in mtext_bold.
std::string run_pr(const std::string& pr, const std::string& text) {
  return "<m:r><m:rPr>" + pr + "</m:rPr><m:t>" + text + "</m:t></m:r>";
}

// display="block" wraps the equation in m:oMathPara and moves the namespace declaration onto it.
// No display attribute and display="inline" both give the bare m:oMath root.
TEST(OmmlDocument, BlockMathGivesParagraphAroundOneEquation) {
  EXPECT_EQ(mathml_to_omml(math("<mi>x</mi>", " display=\"block\"")),
            "<m:oMathPara xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\">"
            "<m:oMath><m:r><m:t>x</m:t></m:r></m:oMath></m:oMathPara>");
  EXPECT_EQ(mathml_to_omml(math("<mi>x</mi>")), kRootOpen + run("x") + "</m:oMath>");
  EXPECT_EQ(mathml_to_omml(math("<mi>x</mi>", " display=\"inline\"")),
            kRootOpen + run("x") + "</m:oMath>");
}

// Content outside the MathML namespace does not convert: a math element without the namespace
// gives the empty root. A foreign element disappears together with its MathML descendants (b) and
// the comment. The a and d around them then stay adjacent and merge into one run "ad".
TEST(OmmlDocument, ElementsOutsideMathmlAreInvisible) {
  EXPECT_EQ(mathml_to_omml("<math><mi>x</mi></math>"), kRootOpen.substr(0, kRootOpen.size() - 1) + "/>");
  EXPECT_EQ(inner("<mi>a</mi><foo xmlns=\"urn:other\"><mi>b</mi></foo><!-- c --><mi>d</mi>"),
            run("ad"));
}

// The unclosed mi makes the XML malformed, and the call throws WrongForm instead of returning
// output.
TEST(OmmlDocument, MalformedMathmlIsRejected) {
  EXPECT_THROW(mathml_to_omml("<math><mi>x</math>"), WrongForm);
}

// One row of a parameterised suite. Each instantiation's lambda turns name into the gtest
// parameter name, so names must be unique within a suite and use only letters, digits and
// underscores.
struct Case {
  const char* name;
  std::string mathml;
  std::string omml;
};

class OmmlRuns : public testing::TestWithParam<Case> {};

// Compares only the content inside the m:oMath root, so each expected omml leaves the wrapper out.
TEST_P(OmmlRuns, ConvertExactly) { EXPECT_EQ(inner(GetParam().mathml), GetParam().omml); }

INSTANTIATE_TEST_SUITE_P(
    Tokens, OmmlRuns,
    testing::Values(
        Case{"adjacent_tokens_merge", "<mi>a</mi><mo>+</mo><mi>b</mi>", run("a+b")},
        Case{"long_identifier_upright", "<mi>sin</mi>", run_pr("<m:sty m:val=\"p\"/>", "sin")},
        Case{"mtext_beside_mi", "<mtext>if</mtext><mi>x</mi>",
             run_pr("<m:nor/>", "if") + run("x")},
        Case{"unlisted_variant_empty_rpr", "<mi mathvariant=\"monospace\">x</mi>",
             "<m:r><m:rPr/><m:t>x</m:t></m:r>"},
        Case{"italic_variant_no_rpr", "<mi mathvariant=\"italic\">x</mi>", run("x")},
        Case{"double_struck", "<mi mathvariant=\"double-struck\">R</mi>",
             run_pr("<m:scr m:val=\"double-struck\"/><m:sty m:val=\"p\"/>", "R")},
        Case{"bold_sans_serif", "<mi mathvariant=\"bold-sans-serif\">A</mi>",
             run_pr("<m:scr m:val=\"sans-serif\"/><m:sty m:val=\"b\"/>", "A")},
        Case{"mtext_normal", "<mtext mathvariant=\"normal\">t</mtext>", run_pr("<m:nor/>", "t")},
        Case{"mtext_bold", "<mtext mathvariant=\"bold\">t</mtext>",
             run_pr("<m:nor/><m:sty m:val=\"b\"/>", "t")},
        Case{"decimal_number_italic", "<mn>3.14</mn>", run("3.14")},
        Case{"exponent_number_italic", "<mn>-2e5</mn>", run("-2e5")},
        Case{"grouped_number_upright", "<mn>1,000</mn>", run_pr("<m:sty m:val=\"p\"/>", "1,000")},
        Case{"bold_single_letter", "<mi fontweight=\"bold\">x</mi>",
             run_pr("<m:sty m:val=\"bi\"/>", "x")},
        Case{"bold_name", "<mi fontweight=\"bold\">abc</mi>", run_pr("<m:sty m:val=\"b\"/>", "abc")},
        Case{"fontstyle_normal", "<mi fontstyle=\"normal\">x</mi>",
             run_pr("<m:sty m:val=\"p\"/>", "x")},
        Case{"empty_mi", "<mi></mi>", "<m:r><m:t/></m:r>"},
        Case{"ms_quotes", "<ms>abc</ms>", run_pr("<m:sty m:val=\"p\"/>", "\"abc\"")},
        Case{"ms_custom_quotes", "<ms lquote=\"«\" rquote=\"\">a</ms>",
             run_pr("<m:sty m:val=\"p\"/>", "«a")},
        // At the ends a no-break space stays one: an ordinary space there would be trimmed.
        Case{"no_break_space_at_end_kept", "<mtext>a\u00A0</mtext>", run_pr("<m:nor/>", "a\u00A0")},
        Case{"no_break_space_inside_plain", "<mtext>a\u00A0b</mtext>", run_pr("<m:nor/>", "a b")},
        Case{"only_spaces_empty", "<mtext>   </mtext>", "<m:r><m:rPr><m:nor/></m:rPr><m:t/></m:r>"},
        Case{"invisible_characters", "<mi>a\u200B\u2062b</mi><mo>\u2A75</mo>",
             run_pr("<m:sty m:val=\"p\"/>", "ab") + run("==")},
        Case{"whitespace_normalised", "<mi>\n a \t</mi>", run("a")},
        Case{"mtext_italic_not_merged", "<mtext>a</mtext><mtext mathvariant=\"italic\">b</mtext>",
             run_pr("<m:nor/>", "a") + run_pr("<m:nor/>", "b")},
        Case{"different_styles_split", "<mi>x</mi><mi>cos</mi>",
             run("x") + run_pr("<m:sty m:val=\"p\"/>", "cos")},
        Case{"escaping", "<mo>&lt;</mo><mo>&amp;</mo>", run("&lt;&amp;")},
        Case{"mglyph", "<mglyph/>", "<m:r><m:rPr><m:nor/></m:rPr><m:t/></m:r>"},
        Case{"malignmark", "<malignmark/>", run("&amp;")},
        Case{"mspace_vanishes", "<mi>a</mi><mspace width=\"1em\"/><mi>b</mi>", run("a") + run("b")},
        Case{"semantics_first_child", "<semantics><mi>x</mi><annotation>x</annotation></semantics>",
             run("x")}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Structure cases share this fixture. Several suites below instantiate it, each with its own
// prefix.
class OmmlStructures : public testing::TestWithParam<Case> {};

TEST_P(OmmlStructures, ConvertExactly) { EXPECT_EQ(inner(GetParam().mathml), GetParam().omml); }

// Properties of ∑ with both limits present: limits under and over, growing, neither limit hidden.
// The child order is fixed, since matching is exact.
const std::string kSumPr =
    "<m:naryPr><m:chr m:val=\"∑\"/><m:limLoc m:val=\"undOvr\"/><m:grow m:val=\"1\"/>"
    "<m:subHide m:val=\"off\"/><m:supHide m:val=\"off\"/></m:naryPr>";
// Same as kSumPr for ∫, except that its limits sit as subscript and superscript.
const std::string kIntPr =
    "<m:naryPr><m:chr m:val=\"∫\"/><m:limLoc m:val=\"subSup\"/><m:grow m:val=\"1\"/>"
    "<m:subHide m:val=\"off\"/><m:supHide m:val=\"off\"/></m:naryPr>";
// A sum with lower limit i and upper limit n; kSumLimits is the m:sub and m:sup it converts to.
const std::string kSum = "<munderover><mo>∑</mo><mi>i</mi><mi>n</mi></munderover>";
const std::string kSumLimits = "<m:sub>" + run("i") + "</m:sub><m:sup>" + run("n") + "</m:sup>";

// Builds a fraction of the given m:type. An empty part is written self-closing, e.g. frac("bar",
// run("a"), "") gives <m:den/> for missing_denominator.
std::string frac(const std::string& type, const std::string& num, const std::string& den) {
  auto part = [](const char* name, const std::string& content) {
    std::string tag = std::string("m:") + name;
    return content.empty() ? "<" + tag + "/>" : "<" + tag + ">" + content + "</" + tag + ">";
  };
  return "<m:f><m:fPr><m:type m:val=\"" + type + "\"/></m:fPr>" + part("num", num) +
         part("den", den) + "</m:f>";
}

// m:dPr is written only when pr is non-empty; the groups are pasted after it unchanged.
std::string delim(const std::string& pr, const std::string& groups) {
  return "<m:d>" + (pr.empty() ? "" : "<m:dPr>" + pr + "</m:dPr>") + groups + "</m:d>";
}

// An empty base is written as <m:e/>, the form expected for padded matrix cells and for empty
// delimiter groups.
std::string e(const std::string& content) {
  return content.empty() ? "<m:e/>" : "<m:e>" + content + "</m:e>";
}

// Matrix properties split around the column count, e.g. kMatrixPr1 + "2" + kMatrixPr2 for two
// columns. Every count sits in one centred m:mc entry.
const std::string kMatrixPr1 =
    "<m:mPr><m:baseJc m:val=\"center\"/><m:plcHide m:val=\"on\"/><m:mcs><m:mc><m:mcPr>"
    "<m:count m:val=\"";
const std::string kMatrixPr2 = "\"/><m:mcJc m:val=\"center\"/></m:mcPr></m:mc></m:mcs></m:mPr>";

// An operator such as ∑ or ∫ inside a script or under/over element becomes m:nary. Its body is the
// siblings after it: a whole token run (xy+1), or a single structure (the fraction, leaving x
// outside), or a following operator, nested. munderover gives undOvr limits and msubsup gives
// subSup. A missing upper limit sets supHide on with an empty m:sup, and nothing after it gives
// <m:e/>. grow is 0 for ∬ and with stretchy="false". An accented ∑ is an accent, not an operator.
// mstyle and mrow wrappers are looked through. An accented mover in the body becomes m:limUpp.
INSTANTIATE_TEST_SUITE_P(
    Nary, OmmlStructures,
    testing::Values(
        Case{"sum_takes_token_run", kSum + "<mi>x</mi><mi>y</mi><mo>+</mo><mn>1</mn>",
             "<m:nary>" + kSumPr + kSumLimits + "<m:e>" + run("xy+1") + "</m:e></m:nary>"},
        Case{"integral_takes_one_structure",
             "<msubsup><mo>∫</mo><mn>0</mn><mn>1</mn></msubsup><mfrac><mn>1</mn><mi>x</mi></mfrac>"
             "<mi>x</mi>",
             "<m:nary>" + kIntPr + "<m:sub>" + run("0") + "</m:sub><m:sup>" + run("1") +
                 "</m:sup><m:e>" + frac("bar", run("1"), run("x")) + "</m:e></m:nary>" + run("x")},
        Case{"operator_takes_following_operator", kSum + kSum + "<mi>x</mi>",
             "<m:nary>" + kSumPr + kSumLimits + "<m:e><m:nary>" + kSumPr + kSumLimits + "<m:e>" +
                 run("x") + "</m:e></m:nary></m:e></m:nary>"},
        Case{"nary_in_fraction_slot",
             "<mfrac><msubsup><mo>∫</mo><mn>0</mn><mn>1</mn></msubsup><mi>x</mi></mfrac>",
             frac("bar",
                  "<m:nary>" + kIntPr + "<m:sub>" + run("0") + "</m:sub><m:sup>" + run("1") +
                      "</m:sup><m:e>" + run("x") + "</m:e></m:nary>",
                  "")},
        Case{"stretchy_false_no_grow", "<msub><mo stretchy=\"false\">∫</mo><mi>a</mi></msub>",
             "<m:nary><m:naryPr><m:chr m:val=\"∫\"/><m:limLoc m:val=\"subSup\"/><m:grow "
             "m:val=\"0\"/><m:subHide m:val=\"off\"/><m:supHide m:val=\"on\"/></m:naryPr><m:sub>" +
                 run("a") + "</m:sub><m:sup/><m:e/></m:nary>"},
        Case{"double_integral_default_no_grow", "<msub><mo>∬</mo><mi>D</mi></msub>",
             "<m:nary><m:naryPr><m:chr m:val=\"∬\"/><m:limLoc m:val=\"subSup\"/><m:grow "
             "m:val=\"0\"/><m:subHide m:val=\"off\"/><m:supHide m:val=\"on\"/></m:naryPr><m:sub>" +
                 run("D") + "</m:sub><m:sup/><m:e/></m:nary>"},
        Case{"accented_sum_is_accent", "<mover accent=\"true\"><mo>∑</mo><mo>^</mo></mover>",
             "<m:acc><m:accPr><m:chr m:val=\"\u0302\"/></m:accPr>" + e(run("∑")) + "</m:acc>"},
        Case{"operator_through_mstyle_and_mrow",
             "<mstyle><munder><mrow><mo>∑</mo></mrow><mi>k</mi></munder></mstyle><mi>a</mi>",
             "<m:nary><m:naryPr><m:chr m:val=\"∑\"/><m:limLoc m:val=\"undOvr\"/><m:grow "
             "m:val=\"1\"/><m:subHide m:val=\"off\"/><m:supHide m:val=\"on\"/></m:naryPr><m:sub>" +
                 run("k") + "</m:sub><m:sup/><m:e>" + run("a") + "</m:e></m:nary>"},
        Case{"accent_over_in_body_is_limit",
             kSum + "<mover accent=\"true\"><mi>x</mi><mo>^</mo></mover>",
             "<m:nary>" + kSumPr + kSumLimits + "<m:e><m:limUpp>" + e(run("x")) + "<m:lim>" +
                 run("^") + "</m:lim></m:limUpp></m:e></m:nary>"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Delimiters, OmmlStructures,
    testing::Values(
        Case{"comma_separated", "<mrow><mo>(</mo><mi>a</mi><mo>,</mo><mi>b</mi><mo>)</mo></mrow>",
             delim("<m:sepChr m:val=\",\"/>", e(run("a")) + e(run("b")))},
        Case{"brackets", "<mrow><mo>[</mo><mi>a</mi><mo>]</mo></mrow>",
             delim("<m:begChr m:val=\"[\"/><m:sepChr m:val=\"\"/><m:endChr m:val=\"]\"/>",
                   e(run("a")))},
        Case{"bars", "<mrow><mo>|</mo><mi>x</mi><mo>|</mo></mrow>",
             delim("<m:begChr m:val=\"|\"/><m:sepChr m:val=\"\"/><m:endChr m:val=\"|\"/>",
                   e(run("x")))},
        Case{"bar_separated_groups_emptied",
             "<mrow><mo>|</mo><mi>a</mi><mo>|</mo><mi>b</mi><mo>|</mo></mrow>",
             delim("<m:begChr m:val=\"|\"/><m:endChr m:val=\"|\"/>", "<m:e/><m:e/>")},
        Case{"unclosed_opening", "<mrow><mo>(</mo><mi>a</mi></mrow>",
             delim("<m:sepChr m:val=\"\"/><m:endChr m:val=\"\"/>", e(run("a")))},
        Case{"partner_inside_is_row", "<mrow><mo>(</mo><mi>a</mi><mo>)</mo><mi>b</mi></mrow>",
             run("(a)b")},
        Case{"closing_only", "<mrow><mi>a</mi><mo>]</mo></mrow>",
             delim("<m:begChr m:val=\"\"/><m:sepChr m:val=\"\"/><m:endChr m:val=\"]\"/>",
                   e(run("a")))},
        Case{"empty_opening_keeps_content", "<mrow><mo></mo><mi>a</mi><mo>)</mo></mrow>",
             delim("<m:begChr m:val=\"\"/><m:sepChr m:val=\"\"/>", e(run("a")))},
        Case{"groups_one_by_one", "<mrow><mo>(</mo><mi>a</mi><mi>b</mi><mo>)</mo></mrow>",
             delim("<m:sepChr m:val=\"\"/>", e(run("a") + run("b")))},
        Case{"empty_trailing_group_dropped",
             "<mrow><mo>{</mo><mi>a</mi><mo>;</mo><mi>b</mi><mo>;</mo><mtext> </mtext></mrow>",
             delim("<m:begChr m:val=\"{\"/><m:sepChr m:val=\";\"/><m:endChr m:val=\"\"/>",
                   e(run("a")) + e(run("b")) + "<m:e/>")},
        Case{"mfenced_defaults", "<mfenced><mi>a</mi><mi>b</mi></mfenced>",
             delim("<m:sepChr m:val=\",\"/>", e(run("a")) + e(run("b")))},
        Case{"mfenced_attributes", "<mfenced open=\"[\" close=\"\" separators=\"\"><mi>a</mi></mfenced>",
             delim("<m:begChr m:val=\"[\"/><m:sepChr m:val=\"\"/><m:endChr m:val=\"\"/>",
                   e(run("a")))},
        Case{"linear_fraction", "<mrow><mi>a</mi><mo>/</mo><mi>b</mi></mrow>",
             frac("lin", run("a"), run("b"))},
        Case{"function_application",
             "<mstyle scriptlevel=\"1\"><mrow><mi>sin</mi><mo>\u2061</mo><mi>x</mi></mrow></mstyle>",
             "<m:func><m:fName>" + run_pr("<m:sty m:val=\"p\"/>", "sin") + "</m:fName>" +
                 e(run("x")) + "</m:func>"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// linethickness "0", "0pt" and a value with no digits give noBar, while thin and 2px keep the bar;
// bevelled gives skw. An absolute scriptlevel adds m:argPr with m:scrLvl to each argument, and the
// nearest valid level (3, not the outer 0) is the one used. The relative "+1" adds nothing. msqrt
// joins its children into one base and hides the degree. mroot takes its second child as the
// degree.
INSTANTIATE_TEST_SUITE_P(
    Fractions, OmmlStructures,
    testing::Values(
        Case{"zero_thickness", "<mfrac linethickness=\"0\"><mi>a</mi><mi>b</mi></mfrac>",
             frac("noBar", run("a"), run("b"))},
        Case{"zero_pt", "<mfrac linethickness=\"0pt\"><mi>a</mi><mi>b</mi></mfrac>",
             frac("noBar", run("a"), run("b"))},
        Case{"no_digits", "<mfrac linethickness=\"abc\"><mi>a</mi><mi>b</mi></mfrac>",
             frac("noBar", run("a"), run("b"))},
        Case{"thin", "<mfrac linethickness=\"thin\"><mi>a</mi><mi>b</mi></mfrac>",
             frac("bar", run("a"), run("b"))},
        Case{"two_px", "<mfrac linethickness=\"2px\"><mi>a</mi><mi>b</mi></mfrac>",
             frac("bar", run("a"), run("b"))},
        Case{"bevelled", "<mfrac bevelled=\"true\"><mi>a</mi><mi>b</mi></mfrac>",
             frac("skw", run("a"), run("b"))},
        Case{"missing_denominator", "<mfrac><mi>a</mi></mfrac>", frac("bar", run("a"), "")},
        Case{"script_level_zero",
             "<mstyle scriptlevel=\"0\"><mfrac><mi>a</mi><mi>b</mi></mfrac></mstyle>",
             "<m:f><m:fPr><m:type m:val=\"bar\"/></m:fPr><m:num><m:argPr><m:scrLvl m:val=\"0\"/>"
             "</m:argPr>" + run("a") + "</m:num><m:den><m:argPr><m:scrLvl m:val=\"0\"/></m:argPr>" +
                 run("b") + "</m:den></m:f>"},
        Case{"relative_script_level_ignored",
             "<mstyle scriptlevel=\"+1\"><mfrac><mi>a</mi><mi>b</mi></mfrac></mstyle>",
             frac("bar", run("a"), run("b"))},
        Case{"nearest_level_counts_when_any_valid",
             "<mstyle scriptlevel=\"0\"><mstyle scriptlevel=\"3\"><msup><mi>a</mi><mi>b</mi></msup>"
             "</mstyle></mstyle>",
             "<m:sSup><m:e><m:argPr><m:scrLvl m:val=\"3\"/></m:argPr>" + run("a") +
                 "</m:e><m:sup><m:argPr><m:scrLvl m:val=\"3\"/></m:argPr>" + run("b") +
                 "</m:sup></m:sSup>"},
        Case{"sqrt", "<msqrt><mi>x</mi><mi>y</mi></msqrt>",
             "<m:rad><m:radPr><m:degHide m:val=\"on\"/></m:radPr><m:deg/>" + e(run("xy")) +
                 "</m:rad>"},
        Case{"root", "<mroot><mi>x</mi><mn>3</mn></mroot>",
             "<m:rad><m:radPr><m:degHide m:val=\"off\"/></m:radPr><m:deg>" + run("3") + "</m:deg>" +
                 e(run("x")) + "</m:rad>"},
        Case{"subsup", "<msubsup><mi>x</mi><mi>i</mi><mn>2</mn></msubsup>",
             "<m:sSubSup>" + e(run("x")) + "<m:sub>" + run("i") + "</m:sub><m:sup>" + run("2") +
                 "</m:sup></m:sSubSup>"},
        Case{"sub", "<msub><mi>x</mi><mi>i</mi></msub>",
             "<m:sSub>" + e(run("x")) + "<m:sub>" + run("i") + "</m:sub></m:sSub>"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// An accented mover whose mark has one character becomes m:acc: ^ and ¯ map to the escaped
// combining characters, ˚ and an empty mark are kept as they are. A longer mark, or an mo with
// accent="false", gives m:limUpp. Without an accent, ¯ over becomes a top bar and _ under a bottom
// bar, but accentunder makes m:limLow. munderover on a non-operator nests m:limLow in m:limUpp.
// menclose defaults to a radical; bottom plus horizontalstrike hides the other three sides and
// strikes; longdiv converts to nothing. mpadded width 0em sets zeroWid. The prescripts b/none wrap
// the postscript superscript a in m:sPre.
INSTANTIATE_TEST_SUITE_P(
    Marks, OmmlStructures,
    testing::Values(
        Case{"circumflex_accent", "<mover accent=\"true\"><mi>x</mi><mo>^</mo></mover>",
             "<m:acc><m:accPr><m:chr m:val=\"\u0302\"/></m:accPr>" + e(run("x")) + "</m:acc>"},
        Case{"macron_without_accent_is_bar", "<mover><mi>x</mi><mo>¯</mo></mover>",
             "<m:bar><m:barPr><m:pos m:val=\"top\"/></m:barPr>" + e(run("x")) + "</m:bar>"},
        Case{"macron_accent", "<mover accent=\"true\"><mi>x</mi><mo>¯</mo></mover>",
             "<m:acc><m:accPr><m:chr m:val=\"\u0305\"/></m:accPr>" + e(run("x")) + "</m:acc>"},
        Case{"mo_accent_attribute_wins",
             "<mover accent=\"true\"><mi>x</mi><mo accent=\"false\">→</mo></mover>",
             "<m:limUpp>" + e(run("x")) + "<m:lim>" + run("→") + "</m:lim></m:limUpp>"},
        Case{"unmapped_accent_unchanged", "<mover accent=\"true\"><mi>x</mi><mo>˚</mo></mover>",
             "<m:acc><m:accPr><m:chr m:val=\"˚\"/></m:accPr>" + e(run("x")) + "</m:acc>"},
        Case{"empty_mark_accent", "<mover accent=\"true\"><mi>x</mi><mo></mo></mover>",
             "<m:acc><m:accPr><m:chr m:val=\"\"/></m:accPr>" + e(run("x")) + "</m:acc>"},
        Case{"long_mark_is_limit", "<mover accent=\"true\"><mi>x</mi><mo>ab</mo></mover>",
             "<m:limUpp>" + e(run("x")) + "<m:lim>" + run("ab") + "</m:lim></m:limUpp>"},
        Case{"underscore_is_bottom_bar", "<munder><mi>x</mi><mo>_</mo></munder>",
             "<m:bar><m:barPr><m:pos m:val=\"bot\"/></m:barPr>" + e(run("x")) + "</m:bar>"},
        Case{"accentunder_is_limit", "<munder accentunder=\"true\"><mi>x</mi><mo>_</mo></munder>",
             "<m:limLow>" + e(run("x")) + "<m:lim>" + run("_") + "</m:lim></m:limLow>"},
        Case{"munderover_not_nary", "<munderover><mi>A</mi><mi>a</mi><mi>b</mi></munderover>",
             "<m:limUpp><m:e><m:limLow>" + e(run("A")) + "<m:lim>" + run("a") +
                 "</m:lim></m:limLow></m:e><m:lim>" + run("b") + "</m:lim></m:limUpp>"},
        Case{"enclose_default_radical", "<menclose><mi>x</mi></menclose>",
             "<m:rad><m:radPr><m:degHide m:val=\"on\"/></m:radPr><m:deg/>" + e(run("x")) +
                 "</m:rad>"},
        Case{"enclose_box", "<menclose notation=\"box\"><mi>x</mi></menclose>",
             "<m:borderBox>" + e(run("x")) + "</m:borderBox>"},
        Case{"enclose_bottom",
             "<menclose notation=\"bottom horizontalstrike\"><mi>x</mi></menclose>",
             "<m:borderBox><m:borderBoxPr><m:hideTop m:val=\"on\"/><m:hideLeft m:val=\"on\"/>"
             "<m:hideRight m:val=\"on\"/><m:strikeH m:val=\"on\"/></m:borderBoxPr>" +
                 e(run("x")) + "</m:borderBox>"},
        Case{"enclose_longdiv_dropped", "<menclose notation=\"longdiv\"><mi>x</mi></menclose>", ""},
        Case{"phantom", "<mphantom><mi>x</mi></mphantom>",
             "<m:phant><m:phantPr><m:show m:val=\"off\"/></m:phantPr>" + e(run("x")) + "</m:phant>"},
        Case{"padded_zero_width", "<mpadded width=\"0em\" height=\"1em\"><mi>x</mi></mpadded>",
             "<m:phant><m:phantPr><m:zeroWid m:val=\"on\"/></m:phantPr>" + e(run("x")) +
                 "</m:phant>"},
        Case{"padded_plain", "<mpadded depth=\"\"><mi>x</mi></mpadded>",
             "<m:phant>" + e(run("x")) + "</m:phant>"},
        Case{"prescripts",
             "<mmultiscripts><mi>X</mi><none/><mi>a</mi><mprescripts/><mi>b</mi><none/>"
             "</mmultiscripts>",
             "<m:sPre><m:e><m:sSup>" + e(run("X")) + "<m:sup>" + run("a") +
                 "</m:sup></m:sSup></m:e><m:sub>" + run("b") + "</m:sub><m:sup/></m:sPre>"},
        Case{"postscripts_only", "<mmultiscripts><mi>X</mi><mi>i</mi><mi>j</mi></mmultiscripts>",
             "<m:sSubSup>" + e(run("X")) + "<m:sub>" + run("i") + "</m:sub><m:sup>" + run("j") +
                 "</m:sup></m:sSubSup>"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A table wider than one column becomes m:m, with the count set to its widest row, and shorter
// rows padded with <m:e/>. A one-column table becomes m:eqArr. mlabeledtr drops its first cell,
// the label. columnspan " 2 " is trimmed and adds one empty cell after a. A huge span is clamped
// to 64. "2x" and "0" count as a span of one, so that table stays one column wide. An empty table
// gives <m:eqArr/>.
INSTANTIATE_TEST_SUITE_P(
    Tables, OmmlStructures,
    testing::Values(
        Case{"two_by_two",
             "<mtable><mtr><mtd><mi>a</mi></mtd><mtd><mi>b</mi></mtd></mtr><mtr><mtd><mi>c</mi>"
             "</mtd><mtd><mi>d</mi></mtd></mtr></mtable>",
             "<m:m>" + kMatrixPr1 + "2" + kMatrixPr2 + "<m:mr>" + e(run("a")) + e(run("b")) +
                 "</m:mr><m:mr>" + e(run("c")) + e(run("d")) + "</m:mr></m:m>"},
        Case{"single_cells_are_equation_array",
             "<mtable><mtr><mtd><mi>a</mi></mtd></mtr><mtr><mtd><mi>b</mi></mtd></mtr></mtable>",
             "<m:eqArr>" + e(run("a")) + e(run("b")) + "</m:eqArr>"},
        Case{"ragged_rows_padded",
             "<mtable><mtr><mtd><mi>a</mi></mtd></mtr><mtr><mtd><mi>b</mi></mtd><mtd><mi>c</mi>"
             "</mtd><mtd><mi>d</mi></mtd></mtr></mtable>",
             "<m:m>" + kMatrixPr1 + "3" + kMatrixPr2 + "<m:mr>" + e(run("a")) +
                 "<m:e/><m:e/></m:mr><m:mr>" + e(run("b")) + e(run("c")) + e(run("d")) +
                 "</m:mr></m:m>"},
        Case{"labelled_row_drops_label",
             "<mtable><mlabeledtr><mtd><mtext>(1)</mtext></mtd><mtd><mi>x</mi></mtd></mlabeledtr>"
             "</mtable>",
             "<m:m>" + kMatrixPr1 + "1" + kMatrixPr2 + "<m:mr>" + e(run("x")) + "</m:mr></m:m>"},
        Case{"span_followed_by_empty_cells",
             "<mtable><mtr><mtd columnspan=\" 2 \"><mi>a</mi></mtd><mtd><mi>b</mi></mtd></mtr>"
             "<mtr><mtd><mi>c</mi></mtd></mtr></mtable>",
             "<m:m>" + kMatrixPr1 + "3" + kMatrixPr2 + "<m:mr>" + e(run("a")) + "<m:e/>" +
                 e(run("b")) + "</m:mr><m:mr>" + e(run("c")) + "<m:e/><m:e/></m:mr></m:m>"},
        Case{"huge_span_clamped",
             "<mtable><mtr><mtd columnspan=\"99999999999999999999999\"/></mtr></mtable>",
             "<m:m>" + kMatrixPr1 + "64" + kMatrixPr2 + "<m:mr>" + [] {
               // Builds the 64 empty cells of the single clamped row, matching the count of 64 in
               // its properties.
               std::string cells;
               for (int i = 0; i < 64; ++i) cells += "<m:e/>";
               return cells;
             }() + "</m:mr></m:m>"},
        Case{"unreadable_span_is_one",
             "<mtable><mtr><mtd columnspan=\"2x\"><mi>a</mi></mtd></mtr><mtr><mtd "
             "columnspan=\"0\"><mi>b</mi></mtd></mtr></mtable>",
             "<m:eqArr>" + e(run("a")) + e(run("b")) + "</m:eqArr>"},
        Case{"empty_table", "<mtable/>", "<m:eqArr/>"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// mathml_tree_to_omml accepts any MathML element as its root, here an mfrac. The result still
// carries the inline m:oMath root with the namespace once it is serialized by serialize_omml.
TEST(OmmlTree, ConvertsAnElementThatIsNotMath) {
  xml::Document doc = xml::parse(
      "<mfrac xmlns=\"http://www.w3.org/1998/Math/MathML\"><mi>a</mi><mi>b</mi></mfrac>", "MathML");
  xml::Document omml = mathml_tree_to_omml(xml::root_of(doc));
  EXPECT_EQ(serialize_omml(omml), kRootOpen + frac("bar", run("a"), run("b")) + "</m:oMath>");
}

}  // namespace
}  // namespace mwk
