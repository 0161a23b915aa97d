// Independent reader: our OMML goes into a .docx and pandoc reads it back as LaTeX. A formula
// that pandoc loses, or whose structure it reads differently, fails the test.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "convert/chain.h"
#include "convert/latex_parser.h"
#include "convert/mathml_to_omml.h"

namespace mwk {
namespace {

namespace fs = std::filesystem;

// One formula fed to the converter, together with the substrings that pandoc's LaTeX for it has to
// contain. Each piece is searched for on its own, so the order of pieces in the output is not
// checked and any piece may match anywhere in the block.
struct Case {
  std::string latex;
  std::vector<std::string> expected;  // pieces pandoc's LaTeX must contain
};

// Built once on the first call and returned by reference, so the paragraph loop and the result
// loop in the test see the same order: case i has to land in pandoc's block i. The expected pieces
// follow pandoc's own spelling, such as spaces around relations (i = 1), \rightarrow for \to, \leq
// for \le and braces around every script.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"\\frac{1}{2}mv^2 = qU", {"\\frac{1}{2}mv^{2} = qU"}},
      {"\\sum_{i=1}^{n} x_i", {"\\sum_{i = 1}^{n}x_{i}"}},
      {"\\int_0^1 f(x)\\,dx", {"\\int_{0}^{1}f(x)"}},
      {"\\lim_{x \\to 0} \\frac{\\sin x}{x}", {"\\lim_{x \\rightarrow 0}\\frac{\\sin x}{x}"}},
      {"\\sqrt[3]{x}+\\sqrt{2}", {"\\sqrt[3]{x} + \\sqrt{2}"}},
      {"\\left(\\frac{a}{b}\\right)^2", {"\\left( \\frac{a}{b} \\right)^{2}"}},
      {"\\begin{pmatrix}1&2\\\\3&4\\end{pmatrix}", {"\\begin{pmatrix}", "1 & 2 \\\\", "3 & 4"}},
      {"\\begin{bmatrix}a&b\\end{bmatrix}", {"\\begin{bmatrix}", "a & b"}},
      {"\\begin{vmatrix}a&b\\\\c&d\\end{vmatrix}", {"\\left| \\begin{matrix}", "c & d", "\\right|"}},
      {"f(x)=\\begin{cases}x,&x>0\\\\-x,&x\\le0\\end{cases}",
       {"\\left\\{ \\begin{matrix}", "x > 0", "x \\leq 0", "\\right."}},
      {"\\vec{F}=m\\vec{a}", {"\\overrightarrow{F} = m\\overrightarrow{a}"}},
      {"\\hat{y}", {"\\widehat{y}"}},
      {"\\overline{AB}", {"\\overline{AB}"}},
      {"\\underline{x}", {"\\underline{x}"}},
      {"\\text{速度}v=\\frac{s}{t}", {"\\text{速度}v = \\frac{s}{t}"}},
      {"f''(x)+y'", {"f^{\\prime\\prime}(x) + y^{\\prime}"}},
      {"\\mathbb{R}^n", {"\\mathbb{R}^{n}"}},
      {"30^\\circ", {"30^{\\circ}"}},
      {"\\boxed{E=mc^2}", {"\\boxed{E = mc^{2}}"}},
      {"\\sin^2 x+\\cos^2 x=1", {"\\sin^{2}x + \\cos^{2}x = 1"}},
      {"\\log_2 8 = 3", {"\\log_{2}8 = 3"}},
      {"x_i^2", {"x_{i}^{2}"}},
      {"\\alpha+\\beta\\le\\gamma\\ne\\delta", {"\\alpha + \\beta \\leq \\gamma \\neq \\delta"}},
      {"\\overbrace{a+b}^{n}", {"\\overbrace{a + b}", "n"}},
      {"\\xrightarrow{k}", {"\\overset{k}{\\rightarrow}"}},
      {"\\dot{x}+\\ddot{y}", {"\\dot{x} + \\ddot{y}"}},
      {"\\prod_{k=1}^{n} k", {"\\prod_{k = 1}^{n}k"}},
      {"\\iint_D f", {"\\iint_{D}", "}f"}},
      {"\\oint_C F", {"\\oint_{C}", "}F"}},
      {"\\bigcup_{i} A_i", {"\\bigcup_{i}", "}A_{i}"}},
      {"\\infty", {"\\infty"}},
      {"2^{10}=1024", {"2^{10} = 1024"}},
      {"\\frac{\\partial f}{\\partial x}", {"\\frac{\\partial f}{\\partial x}"}},
      {"\\left| x \\right|", {"|x|"}},
      {"\\left[ a, b \\right]", {"\\lbrack a,b\\rbrack"}},
      {"a \\pm b \\times c \\div d", {"a \\pm b \\times c \\div d"}},
      {"\\angle ABC = 90^\\circ", {"\\angle ABC = 90^{\\circ}"}},
      {"A \\cup B \\cap C \\subseteq D", {"A \\cup B \\cap C \\subseteq D"}},
      {"x²+H₂O", {"x^{2} + H_{2}O"}},
      {"\\overparen{AB}", {"\\overset{⏜}{AB}"}},
      {"\\begin{bmatrix*}[r]-1&2\\end{bmatrix*}", {"\\begin{bmatrix}", "- 1 & 2"}},
      {"\\begin{array}{@{}*{2}{c}}a&b\\end{array}", {"\\begin{matrix}", "a & b"}},
      // What a teacher loses most easily: wide spaces, spaces in text, fonts, pre-scripts,
      // phantoms, arrows with text, alignment, set difference.
      {"x=1\\quad\\text{and}\\quad y=2", {"x = 1", "\\quad and\\quad", "y = 2"}},
      {"x=3\\text{ 或 }x=-1", {"~或~", "x = - 1"}},
      {"\\mathbf{v}+\\mathcal{F}+\\mathbb{R}", {"\\mathbf{v}", "\\mathcal{F}", "\\mathbb{R}"}},
      {"{}_{6}^{14}C", {"_{6}^{14}C"}},
      {"x\\phantom{+1}=y", {"\\phantom{+ 1}"}},
      {"\\xrightarrow{点燃}", {"\\overset{点燃}{\\rightarrow}"}},
      {"\\begin{aligned}a&=b\\\\&=c\\end{aligned}", {"a", "= b", "= c"}},
      {"A\\setminus B", {"A \\smallsetminus B"}},
  };
  return all;
}

// Adds one part to the archive under the given name, with the name stored as UTF-8. A failing
// ASSERT here records the failure and returns from this helper only; the caller goes on.
void add_part(zip_t* archive, const char* name, const std::string& content) {
  // libzip copies nothing: the buffer must outlive zip_close, so keep a heap copy it frees.
  char* copy = static_cast<char*>(malloc(content.size()));
  memcpy(copy, content.data(), content.size());
  zip_source_t* source = zip_source_buffer(archive, copy, content.size(), 1);
  ASSERT_NE(source, nullptr);
  ASSERT_GE(zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(archive);
}

// Writes a minimal .docx package: a content-types part, the package relationship pointing at
// word/document.xml, and the document with each string as the body of its own w:p, in the given
// order. The file exists on disk only once zip_close has succeeded.
void write_docx(const fs::path& path, const std::vector<std::string>& paragraphs) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << "zip_open " << error;
  add_part(archive, "[Content_Types].xml",
           "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" "
           "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
           "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>");
  add_part(archive, "_rels/.rels",
           "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
           "2006/relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>");
  // Word declares the math namespace on the document root too; pandoc only finds display
  // equations (m:oMathPara) when it is declared there.
  std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"><w:body>";
  // Each string goes in unescaped, so it must already be well-formed OMML. One paragraph per
  // formula is what gives pandoc one output block per case.
  for (const std::string& p : paragraphs) document += "<w:p>" + p + "</w:p>";
  document += "</w:body></w:document>";
  add_part(archive, "word/document.xml", document);
  ASSERT_EQ(zip_close(archive), 0);
}

// Runs pandoc on the file and returns all that it prints. stderr is merged into the output, so a
// warning becomes an extra block and changes the block count. When the process cannot be started
// an empty string comes back, which then yields zero blocks.
std::string run_pandoc(const fs::path& docx) {
  // The path sits in single quotes for the shell; the temporary paths built by the fixture contain
  // no quote.
  std::string command = "pandoc -f docx -t latex --wrap=none '" + docx.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
  return out;
}

// Pandoc writes one paragraph per block, separated by a blank line.
std::vector<std::string> blocks(const std::string& text) {
  // Splits the text at each blank line. For example, \(a\), a blank line, then \(b\) with a final
  // newline gives the two blocks \(a\) and \(b\). Trailing newlines are trimmed and blocks made
  // only of spaces and newlines are skipped.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    std::string block = text.substr(start, end - start);
    while (!block.empty() && block.back() == '\n') block.pop_back();
    if (block.find_first_not_of(" \n") != std::string::npos) out.push_back(block);
    // Steps over the two separator characters. When no separator is left, end is text.size(),
    // start moves past it and the loop ends.
    start = end + 2;
  }
  return out;
}

// Fixture that gives each test a scratch directory named by process id, so test processes running
// side by side do not share one.
class PandocOracle : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP inside SetUp skips the test body, so machines without pandoc report skipped tests
    // rather than failures.
    if (system("pandoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "pandoc not installed";
    dir_ = fs::temp_directory_path() / ("mwk_oracle_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

// All cases go into one document and one pandoc run, and blocks are matched to cases by position.
TEST_F(PandocOracle, ReadsEveryEquationWithItsStructure) {
  std::vector<std::string> paragraphs;
  for (const Case& c : cases()) paragraphs.push_back(latex_to_omml(c.latex));
  fs::path docx = dir_ / "formulas.docx";
  write_docx(docx, paragraphs);
  std::vector<std::string> read = blocks(run_pandoc(docx));
  // ASSERT stops the test here, because with a different count block i no longer belongs to case
  // i.
  ASSERT_EQ(read.size(), cases().size()) << "pandoc lost or split equations";
  for (size_t i = 0; i < cases().size(); ++i) {
    const std::string& block = read[i];
    // Each block must begin with \(, pandoc's inline math delimiter, so each formula has to come
    // back as inline math and not as plain text.
    EXPECT_EQ(block.rfind("\\(", 0), 0u) << cases()[i].latex << " -> " << block;
    for (const std::string& piece : cases()[i].expected) {
      EXPECT_NE(block.find(piece), std::string::npos)
          << cases()[i].latex << " -> " << block << "\nmissing: " << piece;
    }
  }
}

// Goes through latex::parse, write_mathml and mathml_to_omml rather than latex_to_omml. pandoc
// must read the result as display math between \[ and \], and the whole block is compared exactly.
TEST_F(PandocOracle, DisplayFormulaIsReadAsDisplayMath) {
  std::string omml = mathml_to_omml(write_mathml(latex::parse("\\sum_{k=0}^{n} k", true)));
  fs::path docx = dir_ / "display.docx";
  write_docx(docx, {omml});
  std::vector<std::string> read = blocks(run_pandoc(docx));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0], "\\[\\sum_{k = 0}^{n}k\\]");
}

}  // namespace
}  // namespace mwk
