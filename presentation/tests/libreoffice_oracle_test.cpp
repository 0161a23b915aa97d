// LibreOffice as an independent reader of the equation package: each package is opened by
// LibreOffice Impress and converted; every formula must come out as a formula object (not the
// fallback text, not an empty shape) and its characters must be in the PDF.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "convert/chain.h"
#include "presentation/equation_package.h"
#include "presentation/tests/zip_reading.h"
#include "tests/support/temp_dir.h"

namespace mwk::presentation {
namespace {

struct Formula {
  const char* name;
  const char* latex;
  std::vector<std::string> in_mathml;  // what the formula object must contain
  std::vector<std::string> in_pdf;     // text the PDF must show
};

const Formula FORMULAS[] = {
    {"fraction", "\\frac{a+1}{b}", {"<mfrac", ">a<", ">b<"}, {"a", "b"}},
    {"matrix", "\\begin{pmatrix} 1 & 2 \\\\ 3 & 4 \\end{pmatrix}", {"<mtable", "<mtr", ">4<"}, {"1", "4"}},
    {"integral", "\\int_{0}^{1} x^{2}\\,dx", {"\xE2\x88\xAB", ">0<", ">1<"}, {"x", "dx"}},
    {"cjk", "v=\\frac{\\text{路程}}{\\text{时间}}", {"路程", "时间", "<mfrac"}, {"路程", "时间"}},
};

bool have(const char* program) {
  std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST(LibreOfficeReadsTheEquationPackage, EveryFormulaIsAFormulaObjectAndShowsInThePdf) {
  if (!have("soffice") || !have("pdftotext")) GTEST_SKIP() << "needs LibreOffice Impress and pdftotext";
  mwk::testing::TempDir dir;
  TempFiles files;
  std::vector<std::filesystem::path> packages;
  for (const auto& f : FORMULAS) {
    auto built = build_equation_pptx(latex_to_omml(f.latex), "resources/template.pptx", dir / "in", files);
    auto named = dir / "in" / (std::string(f.name) + ".pptx");
    std::filesystem::rename(built, named);
    packages.push_back(named);
  }
  std::string inputs;
  for (auto& p : packages) inputs += " '" + p.string() + "'";
  std::string soffice = "soffice --headless --norestore -env:UserInstallation=file://" + (dir / "profile").string();
  ASSERT_EQ(run(soffice + " --convert-to odp --outdir '" + (dir / "odp").string() + "'" + inputs + " >/dev/null 2>&1"), 0);
  ASSERT_EQ(run(soffice + " --convert-to pdf --outdir '" + (dir / "pdf").string() + "'" + inputs + " >/dev/null 2>&1"), 0);

  for (const auto& f : FORMULAS) {
    SCOPED_TRACE(f.name);
    auto odp = dir / "odp" / (std::string(f.name) + ".odp");
    ASSERT_TRUE(std::filesystem::exists(odp));
    auto content = testing::member_text(odp, "content.xml");
    EXPECT_EQ(content.find("MWK-FORMULA-FALLBACK"), std::string::npos) << "the fallback text was used";
    ASSERT_NE(content.find("<draw:object"), std::string::npos) << "no formula object on the slide";
    auto math = testing::member_text(odp, "Object 1/content.xml");
    EXPECT_NE(math.find("<math"), std::string::npos);
    for (const auto& needle : f.in_mathml) EXPECT_NE(math.find(needle), std::string::npos) << needle << " in " << math;

    auto pdf = dir / "pdf" / (std::string(f.name) + ".pdf");
    ASSERT_TRUE(std::filesystem::exists(pdf));
    auto text = read_output("pdftotext -enc UTF-8 '" + pdf.string() + "' -");
    EXPECT_EQ(text.find("MWK-FORMULA-FALLBACK"), std::string::npos);
    for (const auto& needle : f.in_pdf) EXPECT_NE(text.find(needle), std::string::npos) << needle << " in " << text;
  }
}

}  // namespace
}  // namespace mwk::presentation
