// OMML to MathML: each row is an OMML fragment and the exact MathML it must give.
#include "convert/omml_to_mathml.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"

namespace mwk {
namespace {

// Namespace declarations for the m and w prefixes, placed on the outermost element of each test
// input so that it parses as well-formed namespaced XML.
constexpr const char* NS =
    " xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\""
    " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
// Opening tag that every expected result starts with; inline equations carry no display attribute,
// so this is the whole start tag the converter writes for them.
constexpr const char* MATH = "<math xmlns=\"http://www.w3.org/1998/Math/MathML\">";

// Wraps an OMML body in one m:oMath root carrying NS, which is the input shape almost every table
// row is run through.
std::string equation(const std::string& body) { return std::string("<m:oMath") + NS + ">" + body + "</m:oMath>"; }
// Wraps expected MathML in the math element that omml_to_mathml returns for an inline equation, so
// table rows only spell out the body.
std::string math(const std::string& body) { return std::string(MATH) + body + "</math>"; }
// Builds a run: an empty rpr leaves m:rPr out entirely, so run("x", "<m:nor/>") gives
// <m:r><m:rPr><m:nor/></m:rPr><m:t>x</m:t></m:r> and run("x") gives the same without the
// properties. The text is inserted as it stands, so markup in it must already be escaped, as with
// &amp; and &lt; in the rows.
std::string run(const std::string& text, const std::string& rpr = "") {
  return "<m:r>" + (rpr.empty() ? "" : "<m:rPr>" + rpr + "</m:rPr>") + "<m:t>" + text + "</m:t></m:r>";
}

// One table row. label must point to a string literal, since it is kept as a bare pointer and
// printed when the case fails.
struct Case {
  const char* label;
  std::string omml_body;  // inside one m:oMath
  std::string mathml_body;  // inside the math element
};

// Found by gtest through argument-dependent lookup, so a failing parameterized case is printed by
// its label rather than as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Parameterized fixture with no state of its own; each value it runs with is one row of CASES.
class OmmlToMathmlCases : public ::testing::TestWithParam<Case> {};

// The comparison is byte for byte, so attribute order, self-closed empty elements such as <mrow/>
// and <mo/>, and exact characters such as the no-break space and U+2061 all have to match.
TEST_P(OmmlToMathmlCases, GivesExactMathml) {
  const Case& c = GetParam();
  EXPECT_EQ(omml_to_mathml(equation(c.omml_body)), math(c.mathml_body)) << c.label;
}

// Rows fix the converter's conventions: an empty argument becomes <mrow/>; most arguments are
// wrapped in mrow, while msqrt, m:box and matrix cells hold their content directly; a plain run is
// split into mi, mo and mn, with digit groups kept in one mn as the number rows show; a bare
// degHide or supHide hides, but a bare hideTop does not; an empty limLoc counts as under-over;
// property containers and unknown elements produce nothing.
const Case CASES[] = {
    {"run splits into identifier, operator, number", run("x+1"), "<mi>x</mi><mo>+</mo><mn>1</mn>"},
    {"grouped number", run("12,345.6"), "<mn>12,345.6</mn>"},
    {"list of numbers", run("1,2,3"), "<mn>1,2</mn><mo>,</mo><mn>3</mn>"},
    {"decimal comma", run("0,5"), "<mn>0,5</mn>"},
    {"normal text keeps a no-break space", run("if x", "<m:nor/>"), "<mtext>if\u00A0x</mtext>"},
    {"normal text keeps only the first m:t", "<m:r><m:rPr><m:nor/></m:rPr><m:t>a</m:t><m:t>b</m:t></m:r>",
     "<mtext>a</mtext>"},
    {"nor switched off is math", run("x", "<m:nor m:val=\"off\"/>"), "<mi>x</mi>"},
    {"upright run", run("ab", "<m:sty m:val=\"p\"/>"),
     "<mi mathvariant=\"normal\">a</mi><mi mathvariant=\"normal\">b</mi>"},
    {"bold upright run: digits keep the bold (a zero vector)", run("x2", "<m:sty m:val=\"b\"/>"),
     "<mi mathvariant=\"bold\">x</mi><mn mathvariant=\"bold\">2</mn>"},
    {"upright digits carry no style, upright is how digits are set", run("x2", "<m:sty m:val=\"p\"/>"),
     "<mi mathvariant=\"normal\">x</mi><mn>2</mn>"},
    {"double-struck", run("R", "<m:scr m:val=\"double-struck\"/>"), "<mi mathvariant=\"double-struck\">R</mi>"},
    {"bold script", run("L", "<m:scr m:val=\"script\"/><m:sty m:val=\"bi\"/>"),
     "<mi mathvariant=\"bold-script\">L</mi>"},
    {"sans-serif italic", run("v", "<m:scr m:val=\"sans-serif\"/><m:sty m:val=\"i\"/>"),
     "<mi mathvariant=\"sans-serif-italic\">v</mi>"},
    {"w:t is not math text", "<m:r><w:t>ignored</w:t><m:t>y</m:t></m:r>", "<mi>y</mi>"},
    {"fraction", "<m:f><m:num>" + run("a") + "</m:num><m:den>" + run("b") + "</m:den></m:f>",
     "<mfrac><mrow><mi>a</mi></mrow><mrow><mi>b</mi></mrow></mfrac>"},
    {"linear fraction", "<m:f><m:fPr><m:type m:val=\"lin\"/></m:fPr><m:num>" + run("a") + "</m:num><m:den>" +
                            run("b") + "</m:den></m:f>",
     "<mrow class=\"linear-fraction\"><mrow><mi>a</mi></mrow><mo>/</mo><mrow><mi>b</mi></mrow></mrow>"},
    {"fraction without bar", "<m:f><m:fPr><m:type m:val=\"noBar\"/></m:fPr><m:num/><m:den/></m:f>",
     "<mfrac linethickness=\"0pt\"><mrow/><mrow/></mfrac>"},
    {"skewed fraction", "<m:f><m:fPr><m:type m:val=\"skw\"/></m:fPr><m:num/><m:den/></m:f>",
     "<mfrac bevelled=\"true\"><mrow/><mrow/></mfrac>"},
    {"square root holds its argument directly",
     "<m:rad><m:radPr><m:degHide/></m:radPr><m:deg/><m:e>" + run("x") + "</m:e></m:rad>", "<msqrt><mi>x</mi></msqrt>"},
    {"degHide off gives a root", "<m:rad><m:radPr><m:degHide m:val=\"0\"/></m:radPr><m:deg>" + run("3") +
                                     "</m:deg><m:e>" + run("x") + "</m:e></m:rad>",
     "<mroot><mrow><mi>x</mi></mrow><mrow><mn>3</mn></mrow></mroot>"},
    {"superscript", "<m:sSup><m:e>" + run("x") + "</m:e><m:sup>" + run("2") + "</m:sup></m:sSup>",
     "<msup><mrow><mi>x</mi></mrow><mrow><mn>2</mn></mrow></msup>"},
    {"sub-superscript order", "<m:sSubSup><m:e>" + run("x") + "</m:e><m:sub>" + run("i") + "</m:sub><m:sup>" +
                                  run("2") + "</m:sup></m:sSubSup>",
     "<msubsup><mrow><mi>x</mi></mrow><mrow><mi>i</mi></mrow><mrow><mn>2</mn></mrow></msubsup>"},
    {"pre-scripts, empty one becomes none", "<m:sPre><m:sub>" + run("1") + "</m:sub><m:sup/><m:e>" + run("C") +
                                                "</m:e></m:sPre>",
     "<mmultiscripts><mrow><mi>C</mi></mrow><mprescripts/><mrow><mn>1</mn></mrow><none/></mmultiscripts>"},
    {"script level style on an argument",
     "<m:sSup><m:e>" + run("x") + "</m:e><m:sup><m:argPr><m:scrLvl m:val=\"1\"/></m:argPr>" + run("2") +
         "</m:sup></m:sSup>",
     "<msup><mrow><mi>x</mi></mrow><mrow><mstyle scriptlevel=\"1\"><mn>2</mn></mstyle></mrow></msup>"},
    {"function name grouped and italic without style",
     "<m:func><m:fName>" + run("sin") + "</m:fName><m:e>" + run("x") + "</m:e></m:func>",
     "<mrow><mrow><mi mathvariant=\"italic\">sin</mi></mrow><mo>\u2061</mo><mrow><mi>x</mi></mrow></mrow>"},
    {"upright function name",
     "<m:func><m:fName>" + run("ar sinh", "<m:sty m:val=\"p\"/>") + "</m:fName><m:e>" + run("x") + "</m:e></m:func>",
     "<mrow><mrow><mi mathvariant=\"normal\">ar\u00A0sinh</mi></mrow><mo>\u2061</mo><mrow><mi>x</mi></mrow></mrow>"},
    {"function context reaches nested structures",
     "<m:func><m:fName><m:limLow><m:e>" + run("lim") + "</m:e><m:lim>" + run("n") +
         "</m:lim></m:limLow></m:fName><m:e>" + run("ab") + "</m:e></m:func>",
     "<mrow><mrow><munder><mrow><mi mathvariant=\"italic\">lim</mi></mrow><mrow><mi>n</mi></mrow></munder></mrow>"
     "<mo>\u2061</mo><mrow><mi>a</mi><mi>b</mi></mrow></mrow>"},
    {"delimiter defaults with two arguments", "<m:d><m:e>" + run("a") + "</m:e><m:e>" + run("b") + "</m:e></m:d>",
     "<mrow><mo fence=\"true\">(</mo><mrow><mi>a</mi></mrow><mo separator=\"true\">|</mo><mrow><mi>b</mi></mrow><mo fence=\"true\">)</mo></mrow>"},
    {"delimiter keeps its own separator",
     "<m:d><m:dPr><m:begChr m:val=\"[\"/><m:sepChr m:val=\",\"/><m:endChr m:val=\")\"/></m:dPr><m:e>" + run("0") +
         "</m:e><m:e>" + run("1") + "</m:e></m:d>",
     "<mrow><mo fence=\"true\">[</mo><mrow><mn>0</mn></mrow><mo separator=\"true\">,</mo><mrow><mn>1</mn></mrow><mo fence=\"true\">)</mo></mrow>"},
    {"empty begChr value gives an empty mo, missing m:val the default",
     "<m:d><m:dPr><m:begChr m:val=\"\"/><m:endChr/></m:dPr><m:e>" + run("x") + "</m:e></m:d>",
     "<mrow><mo fence=\"true\"/><mrow><mi>x</mi></mrow><mo fence=\"true\">)</mo></mrow>"},
    {"n-ary defaults", "<m:nary><m:sub/><m:sup/><m:e>" + run("x") + "</m:e></m:nary>",
     "<mrow><msubsup><mo stretchy=\"false\">\u222B</mo><mrow/><mrow/></msubsup><mrow><mi>x</mi></mrow></mrow>"},
    {"n-ary limits under and over",
     "<m:nary><m:naryPr><m:chr m:val=\"\u2211\"/><m:limLoc m:val=\"undOvr\"/><m:grow/></m:naryPr><m:sub>" +
         run("i") + "</m:sub><m:sup>" + run("n") + "</m:sup><m:e>" + run("x") + "</m:e></m:nary>",
     "<mrow><munderover><mo stretchy=\"true\">\u2211</mo><mrow><mi>i</mi></mrow><mrow><mi>n</mi></mrow>"
     "</munderover><mrow><mi>x</mi></mrow></mrow>"},
    {"n-ary empty limLoc counts as under-over, upper limit hidden",
     "<m:nary><m:naryPr><m:limLoc m:val=\"\"/><m:supHide/></m:naryPr><m:sub>" + run("D") +
         "</m:sub><m:sup/><m:e/></m:nary>",
     "<mrow><munder><mo stretchy=\"false\">\u222B</mo><mrow><mi>D</mi></mrow></munder><mrow/></mrow>"},
    {"n-ary both limits hidden", "<m:nary><m:naryPr><m:subHide/><m:supHide m:val=\"1\"/></m:naryPr><m:sub/><m:sup/><m:e/></m:nary>",
     "<mrow><mo stretchy=\"false\">\u222B</mo><mrow/></mrow>"},
    {"accent default is a circumflex", "<m:acc><m:e>" + run("x") + "</m:e></m:acc>",
     "<mover accent=\"true\"><mrow><mi>x</mi></mrow><mo>^</mo></mover>"},
    {"vector accent reversed to an arrow", "<m:acc><m:accPr><m:chr m:val=\"\u20D7\"/></m:accPr><m:e>" + run("F") + "</m:e></m:acc>",
     "<mover accent=\"true\"><mrow><mi>F</mi></mrow><mo>\u2192</mo></mover>"},
    {"accent with empty chr has an empty mark", "<m:acc><m:accPr><m:chr/></m:accPr><m:e>" + run("x") + "</m:e></m:acc>",
     "<mover accent=\"true\"><mrow><mi>x</mi></mrow><mo/></mover>"},
    {"identifier mark takes the base's bold style",
     "<m:acc><m:accPr><m:chr m:val=\"\u2032\"/></m:accPr><m:e>" + run("x") + "</m:e></m:acc>" +
         "<m:acc><m:accPr><m:chr m:val=\"\u02DA\"/></m:accPr><m:e>" + run("A", "<m:sty m:val=\"b\"/>") + "</m:e></m:acc>",
     "<mover accent=\"true\"><mrow><mi>x</mi></mrow><mo>\u2032</mo></mover>"
     "<mover accent=\"true\"><mrow><mi mathvariant=\"bold\">A</mi></mrow><mi mathvariant=\"bold\">\u02DA</mi></mover>"},
    {"normal-text base makes any mark normal",
     "<m:acc><m:accPr><m:chr m:val=\"\u0307\"/></m:accPr><m:e>" + run("v", "<m:nor/>") + "</m:e></m:acc>",
     "<mover accent=\"true\"><mrow><mtext>v</mtext></mrow><mo mathvariant=\"normal\">\u02D9</mo></mover>"},
    {"bar on top", "<m:bar><m:barPr><m:pos m:val=\"top\"/></m:barPr><m:e>" + run("x") + "</m:e></m:bar>",
     "<mover accent=\"false\"><mrow><mi>x</mi></mrow><mo>\u00AF</mo></mover>"},
    {"bar default is underneath", "<m:bar><m:e>" + run("x") + "</m:e></m:bar>",
     "<munder underaccent=\"false\"><mrow><mi>x</mi></mrow><mo>_</mo></munder>"},
    {"group character default is an underbrace", "<m:groupChr><m:e>" + run("a") + "</m:e></m:groupChr>",
     "<munder accentunder=\"false\"><mrow><mi>a</mi></mrow><mo>\u23DF</mo></munder>"},
    {"overbrace", "<m:groupChr><m:groupChrPr><m:chr m:val=\"\u23DE\"/><m:pos m:val=\"top\"/><m:vertJc m:val=\"bot\"/>"
                  "</m:groupChrPr><m:e>" + run("a") + "</m:e></m:groupChr>",
     "<mover accent=\"false\"><mrow><mi>a</mi></mrow><mo>\u23DE</mo></mover>"},
    {"lower and upper limits", "<m:limLow><m:e>" + run("a") + "</m:e><m:lim>" + run("b") + "</m:lim></m:limLow>"
                               "<m:limUpp><m:e>" + run("c") + "</m:e><m:lim>" + run("d") + "</m:lim></m:limUpp>",
     "<munder><mrow><mi>a</mi></mrow><mrow><mi>b</mi></mrow></munder><mover><mrow><mi>c</mi></mrow><mrow><mi>d</mi></mrow></mover>"},
    {"box has no wrapper", "<m:box><m:e>" + run("a") + "</m:e></m:box>", "<mi>a</mi>"},
    {"border box with a strictly hidden top",
     "<m:borderBox><m:borderBoxPr><m:hideTop m:val=\"1\"/></m:borderBoxPr><m:e>" + run("a") + "</m:e></m:borderBox>",
     "<menclose notation=\"left right bottom\"><mi>a</mi></menclose>"},
    {"hide flag without value is not strict",
     "<m:borderBox><m:borderBoxPr><m:hideTop/><m:strikeBLTR m:val=\"on\"/></m:borderBoxPr><m:e>" + run("a") + "</m:e></m:borderBox>",
     "<menclose notation=\"box updiagonalstrike\"><mi>a</mi></menclose>"},
    {"all sides hidden gives a plain row",
     "<m:borderBox><m:borderBoxPr><m:hideTop m:val=\"1\"/><m:hideBot m:val=\"1\"/><m:hideLeft m:val=\"true\"/>"
     "<m:hideRight m:val=\"on\"/></m:borderBoxPr><m:e>" + run("a") + "</m:e></m:borderBox>",
     "<mrow><mi>a</mi></mrow>"},
    {"hidden phantom with zero width",
     "<m:phant><m:phantPr><m:show m:val=\"off\"/><m:zeroWid/></m:phantPr><m:e>" + run("x") + "</m:e></m:phant>",
     "<mphantom><mpadded width=\"0in\"><mrow><mi>x</mi></mrow></mpadded></mphantom>"},
    {"hidden phantom without attributes", "<m:phant><m:phantPr><m:show m:val=\"0\"/></m:phantPr><m:e>" + run("x") + "</m:e></m:phant>",
     "<mphantom><mrow><mi>x</mi></mrow></mphantom>"},
    {"shown phantom", "<m:phant><m:e>" + run("x") + "</m:e></m:phant>", "<mpadded><mrow><mi>x</mi></mrow></mpadded>"},
    {"matrix with left-aligned columns",
     "<m:m><m:mPr><m:mcs><m:mc><m:mcPr><m:mcJc m:val=\"left\"/></m:mcPr></m:mc></m:mcs></m:mPr>"
     "<m:mr><m:e>" + run("a") + "</m:e><m:e>" + run("b") + "</m:e></m:mr><m:mr><m:e>" + run("c") + "</m:e><m:e>" +
         run("d") + "</m:e></m:mr></m:m>",
     "<mtable columnalign=\"left\"><mtr><mtd><mi>a</mi></mtd><mtd><mi>b</mi></mtd></mtr>"
     "<mtr><mtd><mi>c</mi></mtd><mtd><mi>d</mi></mtd></mtr></mtable>"},
    {"equation-array row with alignment marks", "<m:eqArr><m:e>" + run("a&amp;=b&amp;c") + "</m:e></m:eqArr>",
     "<mtable><mtr><mtd><mrow><maligngroup/><mi>a</mi><malignmark/><mo>=</mo><mi>b</mi><maligngroup/><mi>c</mi>"
     "</mrow></mtd></mtr></mtable>"},
    {"equation-array counter runs across runs, normal text rows are mtext",
     "<m:eqArr><m:e><m:argPr><m:scrLvl m:val=\"0\"/></m:argPr>" + run("x&amp;") + run("=1", "<m:nor/>") +
         "</m:e></m:eqArr>",
     "<mtable><mtr><mtd><mstyle scriptlevel=\"0\"><maligngroup/><mi>x</mi><malignmark/><mtext>=</mtext>"
     "<mtext>1</mtext></mstyle></mtd></mtr></mtable>"},
    {"equation-array rows keep the runs' styles",
     "<m:eqArr><m:e>" + run("x&amp;\xCE\x94", "<m:sty m:val=\"p\"/>") +
         run("R", "<m:scr m:val=\"double-struck\"/><m:sty m:val=\"p\"/>") + "</m:e></m:eqArr>",
     "<mtable><mtr><mtd><mrow><maligngroup/><mi mathvariant=\"normal\">x</mi><malignmark/>"
     "<mi mathvariant=\"normal\">\xCE\x94</mi><mi mathvariant=\"double-struck\">R</mi></mrow></mtd></mtr></mtable>"},
    {"tracked deletion dropped, insertion looked through",
     "<m:sSup><m:e><w:del>" + run("q") + "</w:del><w:ins>" + run("x") + "</w:ins></m:e><m:sup>" + run("2") +
         "</m:sup></m:sSup>",
     "<msup><mrow><mi>x</mi></mrow><mrow><mn>2</mn></mrow></msup>"},
    {"property containers and unknown OMML give nothing", "<m:ctrlPr/><m:unknown>" + run("z") + "</m:unknown>" + run("y"),
     "<mi>y</mi>"},
    {"markup is escaped", run("a&lt;b"), "<mi>a</mi><mo>&lt;</mo><mi>b</mi>"},
};

// Makes one test per row of CASES, named Table/OmmlToMathmlCases.GivesExactMathml/0, /1 and so on
// in row order.
INSTANTIATE_TEST_SUITE_P(Table, OmmlToMathmlCases, ::testing::ValuesIn(CASES));

// An m:oMathPara on its own gives a math element with display="block", with its single equation
// inside it.
TEST(OmmlToMathml, DisplayParagraphIsBlock) {
  // The namespaces are declared on m:oMathPara, the outermost element; the inner m:oMath has none
  // of its own.
  const std::string omml = std::string("<m:oMathPara") + NS + "><m:oMath>" + run("x") + "</m:oMath></m:oMathPara>";
  EXPECT_EQ(omml_to_mathml(omml),
            "<math xmlns=\"http://www.w3.org/1998/Math/MathML\" display=\"block\"><mi>x</mi></math>");
}

// Inside a w:p, text outside the equations is dropped, and both equations, inline and display, end
// up in one math element in document order. The expected form has no display="block" even though
// one of them sat in m:oMathPara.
TEST(OmmlToMathml, ParagraphWithTwoEquationsGivesOneMathInOrder) {
  const std::string omml = std::string("<w:p") + NS + "><w:r><w:t>text</w:t></w:r><m:oMath>" + run("a") +
                           "</m:oMath><m:oMathPara><m:oMath>" + run("b") + "</m:oMath></m:oMathPara></w:p>";
  EXPECT_EQ(omml_to_mathml(omml), math("<mi>a</mi><mi>b</mi>"));
}

// There is no xmlns for m and an XML declaration comes first, yet the m: prefix still has to be
// recognised and the run converted.
TEST(OmmlToMathml, FragmentWithoutNamespaceDeclarationsIsRead) {
  EXPECT_EQ(omml_to_mathml("<?xml version=\"1.0\"?><m:oMath><m:r><m:t>x</m:t></m:r></m:oMath>"), math("<mi>x</mi>"));
}

// A cut-off element and plain text that is not XML must each raise ConversionError rather than
// return partial output.
TEST(OmmlToMathml, MalformedXmlFails) {
  EXPECT_THROW(omml_to_mathml(std::string("<m:oMath") + NS + "><m:r>"), ConversionError);
  EXPECT_THROW(omml_to_mathml("not xml at all"), ConversionError);
}

// The DOCTYPE declares an external entity naming a local system file and uses it inside m:t.
// Either refusing the input or converting it without that file's content passes this test.
TEST(OmmlToMathml, ExternalEntitiesAreNotRead) {
  const std::string omml = "<!DOCTYPE m:oMath [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><m:oMath" +
                           std::string(NS) + "><m:r><m:t>&x;</m:t></m:r></m:oMath>";
  // out stays empty if the conversion throws; in that case the catch returns before the check is
  // reached.
  std::string out;
  try {
    out = omml_to_mathml(omml);
  } catch (const ConversionError&) {
    // Refusing the input counts as a pass, because the entity was never read into the output.
    return;
  }
  // Looks for root, a word the named file holds on common Unix systems; finding it would mean the
  // entity's file was read into the MathML.
  EXPECT_EQ(out.find("root"), std::string::npos) << out;
}

// Sixty nested boxes around one run. Since m:box adds no wrapper, the expected result is a bare
// <mi>x</mi>, so this checks that nesting this deep converts rather than failing.
TEST(OmmlToMathml, ModeratelyDeepNestingConverts) {
  std::string body;
  for (int i = 0; i < 60; ++i) body += "<m:box><m:e>";
  body += run("x");
  // Closes the tags in the reverse order of the opening loop, which keeps the input well-formed.
  for (int i = 0; i < 60; ++i) body += "</m:e></m:box>";
  EXPECT_EQ(omml_to_mathml(equation(body)), math("<mi>x</mi>"));
}

}  // namespace
}  // namespace mwk
