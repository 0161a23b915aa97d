// The LaTeX -> OMML chain end to end, and the Markdown wrapper.
#include "convert/chain.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "convert/latex_parser.h"
#include "convert/mathml_node.h"
#include "convert/mathml_normalize.h"
#include "convert/mathml_to_omml.h"
#include "convert/xml_util.h"
#include "foundation/errors.h"

#include <fstream>

namespace mwk {
namespace {

const std::string kOpen =
    "<m:oMath xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\">";

std::string run(const std::string& text) { return "<m:r><m:t>" + text + "</m:t></m:r>"; }

struct Case {
  const char* name;
  std::string latex;
  std::string omml_inner;
};

class Chain : public testing::TestWithParam<Case> {};

TEST_P(Chain, ConvertsToExactOmml) {
  EXPECT_EQ(latex_to_omml(GetParam().latex), kOpen + GetParam().omml_inner + "</m:oMath>");
}

INSTANTIATE_TEST_SUITE_P(
    Formulas, Chain,
    testing::Values(
        Case{"kinetic_energy", " \\frac{1}{2}mv^2 = qU\n",
             "<m:f><m:fPr><m:type m:val=\"bar\"/></m:fPr><m:num>" + run("1") + "</m:num><m:den>" +
                 run("2") + "</m:den></m:f>" + run("m") + "<m:sSup><m:e>" + run("v") +
                 "</m:e><m:sup>" + run("2") + "</m:sup></m:sSup>" + run("=qU")},
        Case{"cjk_identifier_upright", "总R",
             "<m:r><m:rPr><m:sty m:val=\"p\"/></m:rPr><m:t>总</m:t></m:r>" + run("R")},
        Case{"number_and_unit_thin_space", "5\\,\\mathrm{kg}",
             run("5") + "<m:r><m:rPr><m:nor/></m:rPr><m:t>\u2009</m:t></m:r>"
                        "<m:r><m:rPr><m:sty m:val=\"p\"/></m:rPr><m:t>kg</m:t></m:r>"},
        Case{"quad_em_space", "a\\quad b",
             run("a") + "<m:r><m:rPr><m:nor/></m:rPr><m:t>\u2003</m:t></m:r>" + run("b")},
        Case{"qquad_two_em_spaces", "a\\qquad b",
             run("a") + "<m:r><m:rPr><m:nor/></m:rPr><m:t>\u2003\u2003</m:t></m:r>" + run("b")},
        Case{"quad_around_text", "x=1\\quad\\text{and}\\quad y=2",
             run("x=1") + "<m:r><m:rPr><m:nor/></m:rPr><m:t>\u2003and\u2003</m:t></m:r>" + run("y=2")},
        Case{"text_keeps_its_spaces", "x=3\\text{ 或 }x=-1",
             run("x=3") + "<m:r><m:rPr><m:nor/></m:rPr><m:t>\u00A0或\u00A0</m:t></m:r>" + run("x=\u22121")},
        Case{"control_space_and_tilde_no_break", "a\\ b~c",
             run("a") + "<m:r><m:rPr><m:nor/></m:rPr><m:t>\u00A0</m:t></m:r>" + run("b") +
                 "<m:r><m:rPr><m:nor/></m:rPr><m:t>\u00A0</m:t></m:r>" + run("c")},
        Case{"thick_and_medium_spaces", "a\\;b\\:c",
             run("a") + "<m:r><m:rPr><m:nor/></m:rPr><m:t>\u2004</m:t></m:r>" + run("b") +
                 "<m:r><m:rPr><m:nor/></m:rPr><m:t>\u2005</m:t></m:r>" + run("c")},
        Case{"overline_is_bar", "\\overline{AB}",
             "<m:bar><m:barPr><m:pos m:val=\"top\"/></m:barPr><m:e>" + run("AB") +
                 "</m:e></m:bar>"},
        Case{"underline_is_bottom_bar", "\\underline{x}",
             "<m:bar><m:barPr><m:pos m:val=\"bot\"/></m:barPr><m:e>" + run("x") +
                 "</m:e></m:bar>"},
        Case{"vector_accent", "\\vec{F}",
             "<m:acc><m:accPr><m:chr m:val=\"\u20D7\"/></m:accPr><m:e>" + run("F") +
                 "</m:e></m:acc>"},
        Case{"hat_accent", "\\hat{y}",
             "<m:acc><m:accPr><m:chr m:val=\"\u0302\"/></m:accPr><m:e>" + run("y") +
                 "</m:e></m:acc>"},
        Case{"sum_with_body",
             "\\sum_{i=1}^{n} i^2",
             "<m:nary><m:naryPr><m:chr m:val=\"∑\"/><m:limLoc m:val=\"undOvr\"/><m:grow "
             "m:val=\"1\"/><m:subHide m:val=\"off\"/><m:supHide m:val=\"off\"/></m:naryPr><m:sub>" +
                 run("i=1") + "</m:sub><m:sup>" + run("n") + "</m:sup><m:e><m:sSup><m:e>" +
                 run("i") + "</m:e><m:sup>" + run("2") + "</m:sup></m:sSup></m:e></m:nary>"},
        Case{"left_right_delimiter", "\\left[ x \\right]",
             "<m:d><m:dPr><m:begChr m:val=\"[\"/><m:sepChr m:val=\"\"/><m:endChr "
             "m:val=\"]\"/></m:dPr><m:e>" + run("x") + "</m:e></m:d>"},
        Case{"cases_open_brace_only", "\\begin{cases}a\\\\b\\end{cases}",
             "<m:d><m:dPr><m:begChr m:val=\"{\"/><m:sepChr m:val=\"\"/><m:endChr "
             "m:val=\"\"/></m:dPr><m:e><m:eqArr><m:e>" + run("a") + "</m:e><m:e>" + run("b") +
                 "</m:e></m:eqArr></m:e></m:d>"},
        Case{"function", "\\sin x",
             "<m:func><m:fName><m:r><m:rPr><m:sty m:val=\"p\"/></m:rPr><m:t>sin</m:t></m:r>"
             "</m:fName><m:e>" + run("x") + "</m:e></m:func>"},
        Case{"dfrac_keeps_full_size", "\\dfrac{a}{b}",
             "<m:f><m:fPr><m:type m:val=\"bar\"/></m:fPr><m:num><m:argPr><m:scrLvl m:val=\"0\"/>"
             "</m:argPr>" + run("a") + "</m:num><m:den><m:argPr><m:scrLvl m:val=\"0\"/></m:argPr>" +
                 run("b") + "</m:den></m:f>"},
        Case{"text_run", "\\text{速度}=v",
             "<m:r><m:rPr><m:nor/></m:rPr><m:t>速度</m:t></m:r>" + run("=v")},
        Case{"binomial", "\\binom{n}{k}",
             "<m:d><m:dPr><m:sepChr m:val=\"\"/></m:dPr><m:e><m:f><m:fPr><m:type "
             "m:val=\"noBar\"/></m:fPr><m:num>" + run("n") + "</m:num><m:den>" + run("k") +
                 "</m:den></m:f></m:e></m:d>"},
        Case{"square_root", "\\sqrt{2}",
             "<m:rad><m:radPr><m:degHide m:val=\"on\"/></m:radPr><m:deg/><m:e>" + run("2") +
                 "</m:e></m:rad>"},
        Case{"boxed", "\\boxed{x}", "<m:borderBox><m:e>" + run("x") + "</m:e></m:borderBox>"},
        Case{"escaped_ampersand", "a\\&b", run("a&amp;b")},
        Case{"multicolumn_keeps_columns_aligned",
             "\\begin{array}{ccc}\\multicolumn{2}{l}{\\textcircled{1}}&x\\\\a&b&c\\end{array}",
             "<m:m><m:mPr><m:baseJc m:val=\"center\"/><m:plcHide m:val=\"on\"/><m:mcs><m:mc>"
             "<m:mcPr><m:count m:val=\"3\"/><m:mcJc m:val=\"center\"/></m:mcPr></m:mc></m:mcs>"
             "</m:mPr><m:mr><m:e><m:r><m:rPr><m:nor/></m:rPr><m:t>①</m:t></m:r></m:e><m:e/><m:e>" +
                 run("x") + "</m:e></m:mr><m:mr><m:e>" + run("a") + "</m:e><m:e>" + run("b") +
                 "</m:e><m:e>" + run("c") + "</m:e></m:mr></m:m>"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Chain, EmptyLatexIsAnArgumentError) {
  // Empty groups and comments hold no equation either: inserting one would report success for nothing.
  EXPECT_NO_THROW(latex_to_omml("x%\n"));
  for (const char* blank : {"", "   ", "\n\t ", "{}", "{ {} }", "%h%"}) {
    try {
      latex_to_omml(blank);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "LaTeX 为空");
      EXPECT_EQ(friendly(e).code, "bad_input");
    }
  }
}

TEST(Chain, ConvertsInParallel) {
  const std::string expected = latex_to_omml("\\int_0^1 x^2\\,dx = \\frac13");
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (latex_to_omml("\\int_0^1 x^2\\,dx = \\frac13") != expected) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// The chain takes two short cuts: it builds the MathML tree directly instead of writing and
// parsing MathML text, and it writes OMML text without building libxml2 nodes. Both must give
// exactly what the long way gives, and the long way's text must be libxml2's serialisation.
TEST(Chain, ShortCutsGiveTheSameBytesAsTheLongWay) {
  std::ifstream corpus("bench/data/latex_corpus.txt");
  ASSERT_TRUE(corpus);
  std::vector<std::string> formulas;
  std::string line;
  while (std::getline(corpus, line)) formulas.push_back(line);
  formulas.push_back("\\text{a\\&\"b\\}<>} \\mathrm{m/s} x\\tag{\"1\"}");
  formulas.push_back("\\color{a\"b} x");
  // What normalisation rewrites: marks over and under, mixed CJK names, spaces, script levels.
  for (const char* f : {"\\bar{x}+\\overline{AB}+\\underline{y}+\\hat{a}+\\vec{F}+\\tilde{n}",
                        "\\overset{-}{x} \\underset{\\sim}{y} \\overset{\\rightarrow}{AB}",
                        "v_{速度x} = 速度 \\cdot t \\quad \\mathrm{速度2} \\, a \\; b \\! c",
                        "\\hspace{1cm} x \\hspace{0.1em} y \\mathbf{力F}",
                        "\\scriptstyle \\frac{a}{b} \\begin{smallmatrix} 1 & 2 \\end{smallmatrix}",
                        "\\sum\\limits_{i=1}^{n} \\substack{i<n \\\\ j} \\overbrace{a+b}^{2}"}) {
    formulas.push_back(f);
  }
  ASSERT_GE(formulas.size(), 200u);
  for (const std::string& f : formulas) {
    MathNode tree = latex::parse(f);
    xml::Document direct = build_mathml_document(tree);
    xml::Document parsed = xml::parse(write_mathml(tree), "MathML");
    ASSERT_EQ(xml::serialize(xml::root_of(direct)), xml::serialize(xml::root_of(parsed))) << f;
    normalize_mathml_tree(xml::root_of(parsed));
    // Normalising the parser's tree gives the tree normalising its libxml2 copy gives.
    normalize_mathml_tree(tree);
    xml::Document normalized_direct = build_mathml_document(tree);
    EXPECT_EQ(xml::serialize(xml::root_of(normalized_direct)), xml::serialize(xml::root_of(parsed)))
        << f;
    EXPECT_EQ(math_node_to_omml_string(tree), mathml_tree_to_omml_string(xml::root_of(parsed)))
        << f;
    xml::Document omml = mathml_tree_to_omml(xml::root_of(parsed));
    std::string libxml2_text = xml::serialize(xml::root_of(omml));
    EXPECT_EQ(serialize_omml(omml), libxml2_text) << f;
    EXPECT_EQ(mathml_tree_to_omml_string(xml::root_of(parsed)), libxml2_text) << f;
    EXPECT_EQ(latex_to_omml(f), libxml2_text) << f;
  }
}

TEST(Chain, CompactSerialiserMatchesLibxml2OnAwkwardText) {
  xml::Document doc = xml::parse(
      "<math xmlns=\"http://www.w3.org/1998/Math/MathML\"><mstyle scriptlevel=\"0\">"
      "<mstyle scriptlevel=\"1&#10;&#9;&quot;&lt;\"><mfrac><mi>&#13;a&amp;&gt;\"</mi><mi/></mfrac>"
      "</mstyle></mstyle></math>",
      "MathML");
  xml::Document omml = mathml_tree_to_omml(xml::root_of(doc));
  EXPECT_EQ(serialize_omml(omml), xml::serialize(xml::root_of(omml)));
  EXPECT_EQ(mathml_tree_to_omml_string(xml::root_of(doc)), xml::serialize(xml::root_of(omml)));
  EXPECT_NE(serialize_omml(omml).find("m:val=\"1&#10;&#9;&quot;&lt;\""), std::string::npos)
      << serialize_omml(omml);
}

// An element converted on its own still takes the script level of the mstyle around it.
TEST(Chain, InnerElementKeepsTheScriptLevelAroundIt) {
  xml::Document doc = xml::parse(
      "<math xmlns=\"http://www.w3.org/1998/Math/MathML\"><mstyle scriptlevel=\"1\">"
      "<mfrac><mi>a</mi><mi>b</mi></mfrac></mstyle></math>",
      "MathML");
  xmlNode* mstyle = xml::root_of(doc)->children;
  xmlNode* mfrac = mstyle->children;
  std::string omml = mathml_tree_to_omml_string(mfrac);
  EXPECT_NE(omml.find("<m:num><m:argPr><m:scrLvl m:val=\"1\"/></m:argPr>"), std::string::npos)
      << omml;
  EXPECT_EQ(omml, xml::serialize(xml::root_of(mathml_tree_to_omml(mfrac))));
}

TEST(Markdown, WrapsInlineAndBlock) {
  EXPECT_EQ(latex_to_markdown("  x^2 ", "inline"), "$x^2$");
  EXPECT_EQ(latex_to_markdown("  x^2 ", "block"), "$$\nx^2\n$$");
  EXPECT_EQ(latex_to_markdown("x^2"), "$$\nx^2\n$$");
  EXPECT_EQ(latex_to_markdown("x", "other"), "$$\nx\n$$");
  for (const char* mode : {"inline", "block"}) {
    try {
      latex_to_markdown("   ", mode);
      ADD_FAILURE() << "no error in mode " << mode;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "LaTeX is empty.");
    }
  }
}

}  // namespace
}  // namespace mwk
