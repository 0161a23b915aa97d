// The omml2latex / eq2latex command-line entries and the .docx equation reader.
#include "convert/reverse_cli.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "convert/docx_equations.h"
#include "foundation/errors.h"

namespace mwk {
namespace {

namespace fs = std::filesystem;

constexpr const char* NS =
    " xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\""
    " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

const fs::path FIXTURES = "convert/tests/fixtures/reverse";

struct Result {
  int status;
  std::string out;
  std::string err;
};

Result omml2latex(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int status = run_omml2latex(args, in, out, err);
  return {status, out.str(), err.str()};
}

Result eq2latex(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = run_eq2latex(args, out, err);
  return {status, out.str(), err.str()};
}

class TempFile {
 public:
  TempFile(const std::string& name, const std::string& content)
      : path_(fs::temp_directory_path() / ("mwk_reverse_" + std::to_string(::getpid()) + "_" + name)) {
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { fs::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

TEST(Omml2Latex, StandardInputGivesOneLinePerEquation) {
  const std::string xml = std::string("<w:body") + NS +
                          "><w:p><m:oMath><m:r><m:t>a</m:t></m:r></m:oMath></w:p><w:p><m:oMathPara><m:oMath>"
                          "<m:sSup><m:e><m:r><m:t>x</m:t></m:r></m:e><m:sup><m:r><m:t>2</m:t></m:r></m:sup></m:sSup>"
                          "</m:oMath></m:oMathPara></w:p></w:body>";
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-"}}) {
    const Result r = omml2latex(args, xml);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a\nx^{2}\n");
  }
}

TEST(Omml2Latex, BareFragmentFromStandardInput) {
  const Result r = omml2latex({}, "<m:oMath><m:f><m:num><m:r><m:t>1</m:t></m:r></m:num><m:den><m:r><m:t>2</m:t>"
                                  "</m:r></m:den></m:f></m:oMath>\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\\frac{1}{2}\n");
}

TEST(Omml2Latex, XmlFile) {
  const TempFile file("eq.xml", std::string("<m:oMath") + NS + "><m:r><m:t>y=1</m:t></m:r></m:oMath>");
  const Result r = omml2latex({file.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "y=1\n");
}

TEST(Omml2Latex, DocxFilePrintsEveryEquationInOrder) {
  const Result r = omml2latex({(FIXTURES / "pandoc-small.docx").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\\frac{a}{b}\nx^{2}+y^{2}=r^{2}\n\\sqrt{\\text{\u901F\u5EA6}}\n");
}

TEST(Omml2Latex, FailuresAreReportedWithStatus) {
  struct Bad {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err_part;
  };
  const Bad cases[] = {
      {{}, "   ", 1, "OMML 为空"},
      {{}, "<m:oMath><m:r>", 1, "XML"},
      {{}, std::string("<w:p") + NS + "/>", 1, "no equation"},
      {{"/nonexistent/file.xml"}, "", 1, "cannot open"},
      {{"a", "b"}, "", 2, "usage"},
  };
  for (const Bad& c : cases) {
    const Result r = omml2latex(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.input;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Omml2Latex, BrokenDocxIsReported) {
  const TempFile file("broken.docx", std::string("PK\x03\x04", 4) + "not really a zip");
  const Result r = omml2latex({file.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("无法打开文档"), std::string::npos) << r.err;
}

TEST(Eq2Latex, ConvertsJoinedWords) {
  Result r = eq2latex({"EQ \\f(1,2)"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\\frac{1}{2}\n");
  r = eq2latex({"eq", "\\r(3,x)"});
  EXPECT_EQ(r.out, "\\sqrt[3]{x}\n");
}

TEST(Eq2Latex, NotAFieldOrNoArguments) {
  Result r = eq2latex({"PAGE"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  r = eq2latex({});
  EXPECT_EQ(r.status, 2);
}

TEST(DocxEquations, OmmlAndEqFieldsInDocumentOrder) {
  const std::string document = std::string("<w:document") + NS + "><w:body>"
      "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> EQ \\f(1,</w:instrText></w:r>"
      "<w:r><w:instrText>2) </w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>"
      "<w:r><w:t>shown</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>"
      "<w:p><m:oMath><m:r><m:t>x</m:t></m:r></m:oMath></w:p>"
      "<w:p><w:fldSimple w:instr=\"PAGE\"><w:r><w:t>1</w:t></w:r></w:fldSimple>"
      "<w:fldSimple w:instr=\"eq \\r(2)\"/></w:p>"
      "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>EQ ";
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "\\f(";
  const std::string tail = "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p></w:body></w:document>";
  std::string closing;
  for (int i = 0; i < 300; ++i) closing += ",1)";
  const std::vector<DocumentEquation> found = equations_in_document_xml(document + deep + "x" + closing + tail);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].latex, "\\frac{1}{2}");
  EXPECT_EQ(found[0].source, DocumentEquation::Source::eq_field);
  EXPECT_EQ(found[1].latex, "x");
  EXPECT_EQ(found[1].source, DocumentEquation::Source::omml);
  EXPECT_EQ(found[2].latex, "\\sqrt{2}");
  EXPECT_FALSE(found[3].converted);
  EXPECT_EQ(found[3].latex, deep + "x" + closing);
}

TEST(DocxEquations, PrefixesAreResolvedByTheirDeclarations) {
  const std::string document =
      "<document xmlns=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\""
      " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><body>"
      "<p><x:oMath xmlns:x=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"><x:r><x:t>q</x:t></x:r>"
      "</x:oMath></p>"
      "<p xmlns:m=\"urn:not-office-math\"><m:oMath><m:r><m:t>ignored</m:t></m:r></m:oMath></p>"
      "<p><fldSimple w:instr=\"eq \\f(a&amp;b,&#50;)\"/></p>"
      "<p xmlns:x=\"urn:other\"><x:oMath><x:r><x:t>ignored too</x:t></x:r></x:oMath></p>"
      "</body></document>";
  const std::vector<DocumentEquation> found = equations_in_document_xml(document);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].latex, "q");
  EXPECT_EQ(found[1].latex, "\\frac{a&b}{2}");
}

TEST(DocxEquations, RecoversFromBrokenMarkupAndReportsUnreadableText) {
  const std::string broken = std::string("<w:document") + NS + "><w:body><w:p><m:oMath><m:r><m:t>x</m:t></m:r>"
                             "</m:oMath></w:p><w:p><unclosed></w:body></w:document>";
  const std::vector<DocumentEquation> found = equations_in_document_xml(broken);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].latex, "x");
  EXPECT_THROW(equations_in_document_xml("not xml"), ConversionError);
}

TEST(DocxEquations, DeepOmmlInADocumentFailsCleanly) {
  std::string body;
  for (int i = 0; i < 1500; ++i) body += "<m:d><m:e>";
  body += "<m:r><m:t>x</m:t></m:r>";
  for (int i = 0; i < 1500; ++i) body += "</m:e></m:d>";
  const std::string document = std::string("<w:document") + NS + "><w:body><w:p><m:oMath>" + body +
                               "</m:oMath></w:p></w:body></w:document>";
  EXPECT_THROW(equations_in_document_xml(document), ConversionError);
}

TEST(DocxEquations, MissingPackageOrPart) {
  EXPECT_THROW(docx_equations("/nonexistent/a.docx"), BadInput);
  const TempFile not_zip("plain.docx", "hello");
  EXPECT_THROW(docx_equations(not_zip.path()), BadInput);
}

}  // namespace
}  // namespace mwk
