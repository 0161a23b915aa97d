// Equations written the way Word writes them (run properties in w:rPr with Cambria Math,
// m:ctrlPr in every property block) convert to the LaTeX a teacher would type, and the LaTeX the
// reverse writes for our own equations is LaTeX the forward converter reads as the same.
#include <gtest/gtest.h>

#include <string>

#include "convert/chain.h"
#include "convert/omml_to_latex.h"

namespace mwk {
namespace {

const std::string kCambria =
    "<w:rPr><w:rFonts w:ascii=\"Cambria Math\" w:hAnsi=\"Cambria Math\"/><w:i/></w:rPr>";
const std::string kControl = "<m:ctrlPr>" + kCambria + "</m:ctrlPr>";

std::string run(const std::string& text, const std::string& math_properties = "") {
  return "<m:r>" + (math_properties.empty() ? "" : "<m:rPr>" + math_properties + "</m:rPr>") + kCambria +
         "<m:t>" + text + "</m:t></m:r>";
}

std::string equation(const std::string& body) {
  return "<m:oMath xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\" "
         "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">" +
         body + "</m:oMath>";
}

struct WordCase {
  const char* label;
  std::string omml_body;
  const char* latex;
};

class WordEquations : public ::testing::TestWithParam<WordCase> {};

TEST_P(WordEquations, GiveTheLatexATeacherTypes) {
  const WordCase& c = GetParam();
  const std::string latex = omml_to_latex(equation(c.omml_body));
  EXPECT_EQ(latex, c.latex) << c.label;
  EXPECT_NO_THROW(latex_to_omml(latex)) << c.label << ": " << latex;
}

INSTANTIATE_TEST_SUITE_P(
    Word, WordEquations,
    ::testing::Values(
        WordCase{"double-struck", run("R", "<m:scr m:val=\"double-struck\"/><m:sty m:val=\"p\"/>"), "\\mathbb{R}"},
        WordCase{"bold", run("v", "<m:sty m:val=\"b\"/>"), "\\mathbf{v}"},
        WordCase{"script", run("F", "<m:scr m:val=\"script\"/>"), "\\mathcal{F}"},
        WordCase{"bold Greek", run("\u03B1", "<m:sty m:val=\"bi\"/>"), "\\boldsymbol{\\alpha}"},
        WordCase{"fraktur", run("g", "<m:scr m:val=\"fraktur\"/><m:sty m:val=\"p\"/>"), "\\mathfrak{g}"},
        WordCase{"sans-serif", run("A", "<m:scr m:val=\"sans-serif\"/><m:sty m:val=\"p\"/>"), "\\mathsf{A}"},
        WordCase{"monospace", run("x", "<m:scr m:val=\"monospace\"/><m:sty m:val=\"p\"/>"), "\\mathtt{x}"},
        WordCase{"isotope as pre-scripts",
                 "<m:sPre><m:sPrePr>" + kControl + "</m:sPrePr><m:sub>" + run("6") + "</m:sub><m:sup>" +
                     run("14") + "</m:sup><m:e>" + run("C") + "</m:e></m:sPre>",
                 "{}_{6}^{14}C"},
        WordCase{"hidden phantom",
                 run("x") + "<m:phant><m:phantPr><m:show m:val=\"0\"/>" + kControl + "</m:phantPr><m:e>" +
                     run("+1") + "</m:e></m:phant>" + run("=y"),
                 "x\\phantom{+1}=y"},
        WordCase{"phantom without width",
                 "<m:phant><m:phantPr><m:show m:val=\"0\"/><m:zeroWid m:val=\"1\"/>" + kControl +
                     "</m:phantPr><m:e>" + run("x") + "</m:e></m:phant>",
                 "\\vphantom{x}"},
        WordCase{"arrow on top of the text",
                 "<m:groupChr><m:groupChrPr><m:chr m:val=\"\u2192\"/><m:pos m:val=\"top\"/>"
                 "<m:vertJc m:val=\"bot\"/>" + kControl + "</m:groupChrPr><m:e>" + run("点燃", "<m:sty m:val=\"p\"/>") +
                     "</m:e></m:groupChr>",
                 "\\overset{\\rightarrow}{\\mathrm{点燃}}"},
        WordCase{"text over an arrow",
                 "<m:limUpp><m:e><m:groupChr><m:groupChrPr><m:chr m:val=\"\u2192\"/><m:vertJc m:val=\"bot\"/>" +
                     kControl + "</m:groupChrPr><m:e/></m:groupChr></m:e><m:lim>" +
                     run("点燃", "<m:sty m:val=\"p\"/>") + "</m:lim></m:limUpp>",
                 "\\xrightarrow{\\mathrm{点燃}}"},
        WordCase{"cases",
                 run("y=") + "<m:d><m:dPr><m:begChr m:val=\"{\"/><m:endChr m:val=\"\"/>" + kControl +
                     "</m:dPr><m:e><m:eqArr><m:eqArrPr>" + kControl + "</m:eqArrPr><m:e>" +
                     run("x,&amp;x\u22650") + "</m:e><m:e>" + run("\u2212x,&amp;x&lt;0") +
                     "</m:e></m:eqArr></m:e></m:d>",
                 "y=\\begin{cases}x,&x\\geq 0 \\\\ -x,&x<0\\end{cases}"},
        WordCase{"aligned",
                 "<m:eqArr><m:eqArrPr>" + kControl + "</m:eqArrPr><m:e>" + run("a&amp;=b+c") + "</m:e><m:e>" +
                     run("&amp;=d") + "</m:e></m:eqArr>",
                 "\\begin{aligned}a&=b+c \\\\ &=d\\end{aligned}"},
        WordCase{"absolute value keeps stretching",
                 "<m:d><m:dPr><m:begChr m:val=\"|\"/><m:endChr m:val=\"|\"/>" + kControl + "</m:dPr><m:e>" +
                     "<m:f><m:num>" + run("a") + "</m:num><m:den>" + run("b") + "</m:den></m:f></m:e></m:d>",
                 "\\left| \\frac{a}{b}\\right|"},
        WordCase{"set difference and backslash", run("A\u2216B") + run("\\", "<m:sty m:val=\"p\"/>"),
                 "A\\setminus B\\backslash"},
        WordCase{"symbols as commands", run("\u230Ax\u230B\u2212\u2308y\u2309") + run("a\u2223b\u222D"),
                 "\\lfloor x\\rfloor -\\lceil y\\rceil a\\mid b\\iiint"},
        WordCase{"prime and degree",
                 "<m:sSup><m:e>" + run("f") + "</m:e><m:sup>" + run("\u2032") + "</m:sup></m:sSup>" +
                     "<m:sSup><m:e>" + run("90") + "</m:e><m:sup>" + run("\u2218") + "</m:sup></m:sSup>",
                 "f'{90}^{\\circ}"}),
    [](const ::testing::TestParamInfo<WordCase>& info) { return std::to_string(info.index); });

struct RoundCase {
  const char* latex;
  const char* back;
  bool same_omml = true;  // false: a documented normal form
};

class OwnEquations : public ::testing::TestWithParam<RoundCase> {};

// What the issue reports, through our own two converters.
TEST_P(OwnEquations, ComeBackAsLatexThatReadsTheSame) {
  const RoundCase& c = GetParam();
  const std::string omml = latex_to_omml(c.latex);
  const std::string back = omml_to_latex(omml);
  EXPECT_EQ(back, c.back) << c.latex;
  if (c.same_omml) EXPECT_EQ(latex_to_omml(back), omml) << c.latex << " -> " << back;
}

INSTANTIATE_TEST_SUITE_P(
    Own, OwnEquations,
    ::testing::Values(RoundCase{"A\\setminus B", "A\\setminus B"},
                      RoundCase{"A\\backslash B", "A\\backslash B"},
                      RoundCase{"t=25\\,^\\circ C", "t=25\\,^{\\circ}C"},
                      RoundCase{"\\dbinom{n}{k}", "\\dbinom{n}{k}"},
                      RoundCase{"\\dfrac{1}{2}+\\frac{1}{2}", "\\dfrac{1}{2}+\\frac{1}{2}"},
                      RoundCase{"{\\scriptstyle \\frac{1}{2}}", "{\\scriptstyle \\frac{1}{2}}"},
                      RoundCase{"90\\degree", "90\\degree"},
                      RoundCase{"f'(x)", "f'(x)"},
                      RoundCase{"a-b", "a-b"},
                      RoundCase{"\\left| x \\right|", "\\left| x \\right|"},
                      RoundCase{"\\mathbb{R}\\mathbf{v}\\mathcal{F}\\boldsymbol{\\alpha}",
                                "\\mathbb{R}\\mathbf{v}\\mathcal{F}\\boldsymbol{\\alpha}"},
                      RoundCase{"{}_{6}^{14}C", "{}_{6}^{14}C"},
                      RoundCase{"x\\phantom{+1}=y", "x\\phantom{+1}=y"},
                      RoundCase{"\\hphantom{ab}\\vphantom{x}", "\\hphantom{ab}\\vphantom{x}"},
                      RoundCase{"\\xrightarrow{点燃}", "\\xrightarrow{\\mathrm{点燃}}"},
                      RoundCase{"x=1\\quad\\text{and}\\quad y=2", "x=1\\quad \\text{and}\\quad y=2"},
                      RoundCase{"a\\qquad b", "a\\qquad b"},
                      RoundCase{"x=3\\text{ 或 }x=-1", "x=3\\text{~或~}x=-1"},
                      RoundCase{"\\cancel{x}+\\operatorname{sgn}(y)", "\\cancel{x}+\\operatorname{sgn}(y)"},
                      RoundCase{"5\\,\\mathrm{m/s}", "5\\,{\\mathrm{m}/\\mathrm{s}}"}));

}  // namespace
}  // namespace mwk
