// MathML to LaTeX and the whole OMML to LaTeX path: tables of input and the exact LaTeX.
#include "convert/mathml_to_latex.h"

#include <gtest/gtest.h>

#include "convert/omml_to_latex.h"
#include "foundation/errors.h"

namespace mwk {
namespace {

// One table row for both converters. The label identifies the row on failure, input is only the
// body (math() or equation() wraps it), and latex is the exact expected string.
struct Case {
  const char* label;
  std::string input;
  std::string latex;
};

// gtest calls this to print a parameter, so a failing row shows its label instead of a dump of the
// long input strings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Wraps a body in an unprefixed MathML root with the namespace declared as the default.
std::string math(const std::string& body) {
  return "<math xmlns=\"http://www.w3.org/1998/Math/MathML\">" + body + "</math>";
}

class MathmlToLatexCases : public ::testing::TestWithParam<Case> {};

// Checks the exact output, so spacing after control words is part of the contract. The label is
// streamed into the failure message as well.
TEST_P(MathmlToLatexCases, GivesExactLatex) {
  const Case& c = GetParam();
  EXPECT_EQ(mathml_text_to_latex(math(c.input)), c.latex) << c.label;
}

// Expected strings are exact. A control word keeps one space before a letter or operator ("\\alpha
// +\\beta", "\\lim_{n\\rightarrow \\infty}") but none before a brace or digit. A zero-thickness
// fraction is a binomial only when directly wrapped in parentheses, and otherwise \\atop. A
// single-letter base gets \\bar while a longer one gets \\overline. Function names not applied
// with U+2061 are braced as {\\log} unless an operator follows. Unknown wrappers pass their
// children through, and a wrong child count degrades to the children.
const Case MATHML_CASES[] = {
    {"fraction", "<mfrac><mi>a</mi><mi>b</mi></mfrac>", "\\frac{a}{b}"},
    {"bar-less fraction alone is a stack, not a binomial", "<mfrac linethickness=\"0pt\"><mi>a</mi><mi>b</mi></mfrac>",
     "{{a}\\atop{b}}"},
    {"bar-less fraction in parentheses is a binomial",
     "<mrow><mo>(</mo><mfrac linethickness=\"0\"><mi>n</mi><mi>k</mi></mfrac><mo>)</mo></mrow>", "\\binom{n}{k}"},
    {"fraction with a wrong child count degrades", "<mfrac><mi>a</mi></mfrac>", "a"},
    {"superscript on a letter", "<msup><mi>x</mi><mn>2</mn></msup>", "x^{2}"},
    {"superscript on a longer base is braced", "<msup><mrow><mi>a</mi><mi>b</mi></mrow><mn>2</mn></msup>", "{ab}^{2}"},
    {"superscript on a control word stays bare", "<msup><mi>\u03B1</mi><mn>2</mn></msup>", "\\alpha^{2}"},
    {"subscript and sub-superscript", "<msub><mi>x</mi><mi>i</mi></msub><msubsup><mi>y</mi><mn>0</mn><mn>2</mn></msubsup>",
     "x_{i}y_{0}^{2}"},
    {"vector accent", "<mover accent=\"true\"><mi>F</mi><mo>\u2192</mo></mover>", "\\vec{F}"},
    {"bar over one letter", "<mover><mi>x</mi><mo>\u00AF</mo></mover>", "\\bar{x}"},
    {"bar over two letters becomes overline", "<mover><mrow><mi>A</mi><mi>B</mi></mrow><mo>\u00AF</mo></mover>",
     "\\overline{AB}"},
    {"minus as a mark is not an accent", "<mover><mi>x</mi><mo>-</mo></mover>", "\\overset{-}{x}"},
    {"overbrace", "<mover><mrow><mi>a</mi></mrow><mo>\u23DE</mo></mover>", "\\overbrace{a}"},
    {"underbrace", "<munder><mrow><mi>a</mi><mo>+</mo><mi>b</mi></mrow><mo>\u23DF</mo></munder>", "\\underbrace{a+b}"},
    {"bar underneath is an underline", "<munder><mi>x</mi><mo>_</mo></munder>", "\\underline{x}"},
    {"sum limits as subscript", "<munder><mo>\u2211</mo><mi>i</mi></munder>", "\\sum_{i}"},
    {"limit written as lim", "<munder><mrow><mi mathvariant=\"normal\">l</mi><mi mathvariant=\"normal\">i</mi>"
                             "<mi mathvariant=\"normal\">m</mi></mrow><mrow><mi>n</mi><mo>\u2192</mo><mi>\u221E</mi></mrow></munder>",
     "\\lim_{n\\rightarrow \\infty}"},
    {"other under mark", "<munder><mi>a</mi><mi>b</mi></munder>", "\\underset{b}{a}"},
    {"under-over", "<munderover><mo>\u222B</mo><mn>0</mn><mn>1</mn></munderover>", "\\int_{0}^{1}"},
    {"greek keeps the space after a command", "<mi>\u03B1</mi><mo>+</mo><mi>\u03B2</mi>", "\\alpha +\\beta"},
    {"no-break spaces keep their width", "<mi>a</mi><mtext>\u00A0\u00A0</mtext><mi>b</mi>", "a~~b"},
    {"text", "<mtext>if</mtext>", "\\text{if}"},
    {"text is escaped", "<mtext>50% &amp; more</mtext>", "\\text{50\\% \\& more}"},
    {"escaped identifier", "<mi>%</mi>", "\\%"},
    {"upright identifier", "<mi mathvariant=\"normal\">%</mi>", "\\mathrm{\\%}"},
    {"upright letters join into one name", "<mi mathvariant=\"normal\">d</mi><mi>x</mi><mi mathvariant=\"normal\">a</mi>"
                                           "<mi mathvariant=\"normal\">b</mi>",
     "\\mathrm{d}x\\mathrm{ab}"},
    {"function argument of several items is braced",
     "<mi mathvariant=\"normal\">sin</mi><mo>\u2061</mo><mrow><mn>2</mn><mi>x</mi></mrow>", "\\sin{2x}"},
    {"function argument in parentheses stays bare", "<mi mathvariant=\"normal\">sin</mi><mo>\u2061</mo>"
     "<mrow><mo fence=\"true\">(</mo><mi>x</mi><mo fence=\"true\">)</mo></mrow>", "\\sin (x)"},
    {"bold text", "<mtext mathvariant=\"bold\">\u52A0\u7C97</mtext>", "\\textbf{\u52A0\u7C97}"},
    {"ring accent", "<mover accent=\"true\"><mi>x</mi><mo>\u02DA</mo></mover>", "\\mathring{x}"},
    {"known function name, function application is invisible",
     "<mrow><mi mathvariant=\"normal\">sin</mi></mrow><mo>\u2061</mo><mi>x</mi>", "\\sin x"},
    {"degree sign", "<mn>90</mn><mo>\u00B0</mo>", "90\\degree"},
    {"square root and root", "<msqrt><mi>x</mi></msqrt><mroot><mi>y</mi><mn>3</mn></mroot>", "\\sqrt{x}\\sqrt[3]{y}"},
    {"root with an empty degree is a square root", "<mroot><mrow><mi>y</mi></mrow><mrow/></mroot>", "\\sqrt{y}"},
    {"matrix", "<mtable><mtr><mtd><mi>a</mi></mtd><mtd><mi>b</mi></mtd></mtr><mtr><mtd><mi>c</mi></mtd>"
               "<mtd><mi>d</mi></mtd></mtr></mtable>",
     "\\begin{matrix}a & b \\\\ c & d\\end{matrix}"},
    {"fenced", "<mfenced><mi>a</mi><mi>b</mi></mfenced><mfenced open=\"[\" close=\"\"><mi>c</mi></mfenced>",
     "\\left(a,b\\right)\\left[c\\right."},
    {"boxed", "<menclose notation=\"box\"><mi>x</mi></menclose>", "\\boxed{x}"},
    {"other enclosure is an overline", "<menclose notation=\"top\"><mi>x</mi></menclose>", "\\overline{x}"},
    {"space", "<mi>a</mi><mspace width=\"1em\"/><mi>b</mi>", "a\\,b"},
    {"unknown elements give their children", "<semantics><mstyle><foo><mi>x</mi></foo></mstyle></semantics>", "x"},
    {"phantom stays hidden", "<mphantom><mpadded><mi>x</mi></mpadded></mphantom>", "\\phantom{x}"},
    {"control space before a brace survives tidying",
     "<mtext>\u00A0</mtext><msup><mrow><mi>a</mi><mi>b</mi></mrow><mn>2</mn></msup>", "~{ab}^{2}"},
    {"trailing control space survives tidying", "<mi>a</mi><mtext> </mtext>", "a\\ "},
    {"double backslash is not a control space", "<mtable><mtr><mtd><mi>a</mi></mtd></mtr><mtr><mtd><msup><mi>b</mi>"
                                                "<mn>2</mn></msup></mtd></mtr></mtable>",
     "\\begin{matrix}a \\\\ b^{2}\\end{matrix}"},
    {"operator command does not run into a letter", "<mi>a</mi><mo>\u00D7</mo><mi>b</mi>", "a\\times b"},
    {"delimiters around a table grow with it",
     "<mrow><mo>(</mo><mrow><mtable><mtr><mtd><mi>a</mi></mtd></mtr></mtable></mrow><mo>)</mo></mrow>",
     "\\left( \\begin{matrix}a\\end{matrix}\\right)"},
    {"cases brace with an empty closing side",
     "<mrow><mo>{</mo><mtable><mtr><mtd><mi>a</mi></mtd></mtr></mtable><mo/></mrow>",
     "\\begin{cases}a\\end{cases}"},
    {"non-delimiter characters around a table stay plain",
     "<mrow><mo>/</mo><mtable><mtr><mtd><mi>a</mi></mtd></mtr></mtable><mo>/</mo></mrow>",
     "/\\begin{matrix}a\\end{matrix}/"},
    {"upright infinity is a command", "<mi mathvariant=\"normal\">\u221E</mi>", "\\infty"},
    {"upright greek stays upright", "<mi mathvariant=\"normal\">\u03C0</mi>", "\\mathrm{\u03C0}"},
    {"empty upper limit adds nothing", "<mover><mi>x</mi><mrow/></mover>", "x"},
    {"lower limit that is an underscore is an underline", "<munder><mi>x</mi><mrow><mo>_</mo></mrow></munder>",
     "\\underline{x}"},
    {"function name from a function name context", "<mi mathvariant=\"italic\">log</mi>", "\\log"},
    // A name not applied to what follows: bare, the reader would apply it.
    {"unapplied name before a letter is grouped", "<mi mathvariant=\"italic\">log</mi><mi>x</mi>", "{\\log}x"},
    {"unapplied name with scripts is grouped with them",
     "<msup><mi mathvariant=\"normal\">log</mi><mn>2</mn></msup><mi>z</mi>", "{\\log^{2}}z"},
    {"unapplied name before an empty base is grouped",
     "<mi mathvariant=\"normal\">log</mi><msup><mrow/><mn>2</mn></msup><mi>z</mi>", "{\\log}{}^{2}z"},
    {"unapplied name before an operator stays bare", "<mi mathvariant=\"normal\">log</mi><mo>+</mo><mi>x</mi>",
     "\\log +x"},
    {"unapplied name in a row before what follows the row",
     "<mrow><mi>a</mi><mi mathvariant=\"normal\">sin</mi></mrow><mo>\u2032</mo>", "a{\\sin}\\prime"},
    {"unapplied name before another name", "<mi mathvariant=\"normal\">log</mi><mrow><mi mathvariant=\"normal\">sin</mi>"
     "<mo>\u2061</mo><mi>x</mi></mrow>", "{\\log}\\sin x"},
    {"scripts beside a limits name", "<msub><mi mathvariant=\"normal\">lim</mi><mi>x</mi></msub>", "\\lim\\nolimits_{x}"},
    {"limits under a limits name", "<munder><mi mathvariant=\"normal\">lim</mi><mi>x</mi></munder>", "\\lim_{x}"},
    {"other italic names stay letters", "<mi mathvariant=\"italic\">abc</mi>", "abc"},
    {"pandoc's overline character is a bar", "<mover><mi>x</mi><mo>\u203E</mo></mover>", "\\bar{x}"},
};

// No name generator is given, so gtest names these tests by index. The label reaches the output
// only through PrintTo and the failure message.
INSTANTIATE_TEST_SUITE_P(Table, MathmlToLatexCases, ::testing::ValuesIn(MATHML_CASES));

// The first input declares the mml prefix. The second uses the same prefix with no declaration at
// all and must still convert, so elements are matched even when the prefix is unbound.
TEST(MathmlToLatex, PrefixedMathmlIsRead) {
  EXPECT_EQ(mathml_text_to_latex("<mml:math xmlns:mml=\"http://www.w3.org/1998/Math/MathML\"><mml:mi>x</mml:mi>"
                                 "</mml:math>"),
            "x");
  EXPECT_EQ(mathml_text_to_latex("<mml:math><mml:msup><mml:mi>x</mml:mi><mml:mn>2</mml:mn></mml:msup></mml:math>"),
            "x^{2}");
}

// The mi is never closed, so parsing fails and must surface as ConversionError rather than partial
// LaTeX.
TEST(MathmlToLatex, MalformedMathmlFails) { EXPECT_THROW(mathml_text_to_latex("<math><mi>x</math>"), ConversionError); }

// Declares the m and w prefixes once, on the equation root. Run fragments built by run() can then
// use m: without declaring it themselves.
constexpr const char* NS =
    " xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\""
    " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

std::string equation(const std::string& body) { return std::string("<m:oMath") + NS + ">" + body + "</m:oMath>"; }
// Builds one OMML run. An empty rpr omits m:rPr entirely, so run("a") gives
// "<m:r><m:t>a</m:t></m:r>". Passing "<m:sty m:val=\"p\"/>" inserts it inside m:rPr before m:t.
std::string run(const std::string& text, const std::string& rpr = "") {
  return "<m:r>" + (rpr.empty() ? "" : "<m:rPr>" + rpr + "</m:rPr>") + "<m:t>" + text + "</m:t></m:r>";
}

class OmmlToLatexCases : public ::testing::TestWithParam<Case> {};

// Same exact-match check as the MathML table, but the body goes through equation() and the whole
// OMML-to-LaTeX path.
TEST_P(OmmlToLatexCases, GivesExactLatex) {
  const Case& c = GetParam();
  EXPECT_EQ(omml_to_latex(equation(c.input)), c.latex) << c.label;
}

// The rows expect the following. A noBar fraction inside a parenthesis delimiter with an empty
// separator becomes \\binom. A delimiter with no properties uses parentheses and separates its
// arguments with |. A one-sided brace keeps \\left and \\right. for stretching. An nary with no
// chr defaults to \\int. A CJK run marked nor becomes \\text, while a plain CJK run passes through
// bare. A function name inside m:func is applied ("\\log x"), but the same upright run outside
// m:func is braced ("{\\log}x"). Labels may repeat, as "Word's function" does, because test names
// are indices.
const Case OMML_CASES[] = {
    {"fraction", "<m:f><m:num>" + run("a") + "</m:num><m:den>" + run("b") + "</m:den></m:f>", "\\frac{a}{b}"},
    {"binomial as Word and pandoc write it",
     "<m:d><m:dPr><m:begChr m:val=\"(\"/><m:endChr m:val=\")\"/><m:sepChr m:val=\"\"/></m:dPr><m:e><m:f><m:fPr>"
     "<m:type m:val=\"noBar\"/></m:fPr><m:num>" + run("n") + "</m:num><m:den>" + run("k") + "</m:den></m:f></m:e></m:d>",
     "\\binom{n}{k}"},
    {"vector", "<m:acc><m:accPr><m:chr m:val=\"\u20D7\"/></m:accPr><m:e>" + run("F") + "</m:e></m:acc>", "\\vec{F}"},
    {"bar on top of two letters", "<m:bar><m:barPr><m:pos m:val=\"top\"/></m:barPr><m:e>" + run("AB") + "</m:e></m:bar>",
     "\\overline{AB}"},
    {"bar on top of one letter", "<m:bar><m:barPr><m:pos m:val=\"top\"/></m:barPr><m:e>" + run("x") + "</m:e></m:bar>",
     "\\bar{x}"},
    {"combining overline accent", "<m:acc><m:accPr><m:chr m:val=\"\u0305\"/></m:accPr><m:e>" + run("x") + "</m:e></m:acc>",
     "\\overset{-}{x}"},
    {"sum with limits", "<m:nary><m:naryPr><m:chr m:val=\"\u2211\"/><m:limLoc m:val=\"undOvr\"/></m:naryPr><m:sub>" +
                            run("i=1") + "</m:sub><m:sup>" + run("n") + "</m:sup><m:e><m:sSub><m:e>" + run("x") +
                            "</m:e><m:sub>" + run("i") + "</m:sub></m:sSub></m:e></m:nary>",
     "\\sum_{i=1}^{n}x_{i}"},
    {"integral with scripts", "<m:nary><m:sub>" + run("0") + "</m:sub><m:sup>" + run("1") + "</m:sup><m:e>" +
                                  run("f") + "</m:e></m:nary>",
     "\\int_{0}^{1}f"},
    {"upright percent", run("%", "<m:sty m:val=\"p\"/>"), "\\mathrm{\\%}"},
    {"equation array", "<m:eqArr><m:e>" + run("x+y=1") + "</m:e><m:e>" + run("x-y=2") + "</m:e></m:eqArr>",
     "\\begin{matrix}x+y=1 \\\\ x-y=2\\end{matrix}"},
    {"delimiter with two arguments", "<m:d><m:e>" + run("a") + "</m:e><m:e>" + run("b") + "</m:e></m:d>", "(a|b)"},
    {"a one-sided brace keeps stretching", "<m:d><m:dPr><m:begChr m:val=\"{\"/><m:endChr m:val=\"\"/></m:dPr><m:e>" + run("x") +
                               "</m:e></m:d>",
     "\\left\\{x \\right."},
    {"braces in a run are escaped", run("{x}"), "\\{x\\}"},
    {"Word's function", "<m:func><m:fName>" + run("sin", "<m:sty m:val=\"p\"/>") + "</m:fName><m:e>" + run("x") +
                            "</m:e></m:func>",
     "\\sin x"},
    {"pandoc's function name as an upright run", run("log", "<m:sty m:val=\"p\"/>") + run("x"), "{\\log}x"},
    {"Word's function", "<m:func><m:fName>" + run("log", "<m:sty m:val=\"p\"/>") + "</m:fName><m:e>" + run("x") +
     "</m:e></m:func>", "\\log x"},
    {"CJK text run", run("\u901F\u5EA6", "<m:nor/><m:sty m:val=\"p\"/>") + run("=") + run("v"),
     "\\text{\u901F\u5EA6}=v"},
    {"CJK identifiers", run("\u529B"), "\u529B"},
    {"radical", "<m:rad><m:radPr><m:degHide m:val=\"1\"/></m:radPr><m:deg/><m:e>" + run("2") + "</m:e></m:rad>", "\\sqrt{2}"},
    {"cube root", "<m:rad><m:deg>" + run("3") + "</m:deg><m:e>" + run("x") + "</m:e></m:rad>", "\\sqrt[3]{x}"},
    {"box", "<m:borderBox><m:e>" + run("E=mc") + "</m:e></m:borderBox>", "\\boxed{E=mc}"},
};

// Instantiated under the same Table prefix but a different suite, so the names do not clash with
// the MathML rows.
INSTANTIATE_TEST_SUITE_P(Table, OmmlToLatexCases, ::testing::ValuesIn(OMML_CASES));

// Empty and whitespace-only inputs must be refused before any parsing. Returning normally is
// reported through ADD_FAILURE, and any exception other than BadInput escapes the loop and fails
// the test.
TEST(OmmlToLatex, BlankInputIsRefused) {
  for (const char* blank : {"", "   ", "\n\t "}) {
    try {
      omml_to_latex(blank);
      ADD_FAILURE() << "no failure for blank input";
    } catch (const BadInput& e) {
      EXPECT_EQ(e.message(), "OMML 为空");
    }
  }
}

// An unclosed m:r and m:oMath must fail as ConversionError. Unlike blank input, this text is not
// empty, so it reaches the XML parser.
TEST(OmmlToLatex, MalformedXmlFails) { EXPECT_THROW(omml_to_latex("<m:oMath><m:r>"), ConversionError); }

}  // namespace
}  // namespace mwk
