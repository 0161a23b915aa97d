#include "presentation/equation_package.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <fstream>
#include <string>

#include "foundation/errors.h"
#include "presentation/tests/zip_reading.h"
#include "tests/support/temp_dir.h"

namespace mwk::presentation {
namespace {

using mwk::presentation::testing::member_text;
using mwk::presentation::testing::read_members;
using mwk::presentation::testing::write_zip;

const std::string M = "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"";
const std::filesystem::path TEMPLATE = "resources/template.pptx";

std::string run(const std::string& text, const std::string& tail = "") { return "<m:r><m:t>" + text + "</m:t></m:r>" + tail; }

TEST(EquationContent, TakesTheChildrenOfEveryOMathInOrder) {
  struct Case {
    const char* what;
    std::string omml;
    std::string expected;
  };
  const Case cases[] = {
      {"oMath root", "<m:oMath " + M + ">" + run("a") + run("b") + "</m:oMath>", run("a") + run("b")},
      {"oMathPara with two equations", "<m:oMathPara " + M + "><m:oMathParaPr/><m:oMath>" + run("x") +
                                           "</m:oMath><m:oMath>" + run("y") + "</m:oMath></m:oMathPara>",
       run("x") + run("y")},
      {"comment and processing instruction dropped",
       "<m:oMath " + M + "><!-- note -->" + run("a") + "<?pi x?>" + run("b") + "</m:oMath>", run("a") + run("b")},
      {"nested structure kept whole",
       "<m:oMath " + M + "><m:f><m:num>" + run("1") + "</m:num><m:den>" + run("2") + "</m:den></m:f></m:oMath>",
       "<m:f><m:num>" + run("1") + "</m:num><m:den>" + run("2") + "</m:den></m:f>"},
      {"CJK text and escapes", "<m:oMath " + M + ">" + run("速度&lt;v") + "</m:oMath>", run("速度&lt;v")},
  };
  for (const auto& c : cases) EXPECT_EQ(equation_content(c.omml), c.expected) << c.what;
}

TEST(EquationContent, RefusesWhatIsNotAnEquation) {
  struct Case {
    std::string omml;
    std::string message;
  };
  const Case cases[] = {
      {"<m:oMath " + M + "><m:r>", "公式转换结果不是合法的 XML"},
      {"", "公式转换结果不是合法的 XML"},
      {"<math><mi>x</mi></math>", "公式转换结果里没有 Office 公式"},
      // The right local name in another namespace is not an equation.
      {"<w:p xmlns:w=\"urn:other\"><w:oMath/></w:p>", "公式转换结果里没有 Office 公式"},
  };
  for (const auto& c : cases) {
    try {
      equation_content(c.omml);
      ADD_FAILURE() << "accepted " << c.omml;
    } catch (const BadInput& e) {
      EXPECT_EQ(e.message(), c.message) << c.omml;
      EXPECT_FALSE(e.hint().empty());
    }
  }
}

TEST(EquationPackage, CopiesTheTemplateWithTheEquationAtThePlaceholder) {
  mwk::testing::TempDir dir;
  TempFiles files;
  auto omml = "<m:oMathPara " + M + "><m:oMath>" + run("a") + "</m:oMath><m:oMath>" + run("b") + "</m:oMath></m:oMathPara>";
  auto path = build_equation_pptx(omml, TEMPLATE, dir.path(), files);

  EXPECT_EQ(path.parent_path(), dir.path());
  EXPECT_EQ(path.filename().string().rfind("mwkdeck_eq_", 0), 0u);
  EXPECT_EQ(path.extension(), ".pptx");
  EXPECT_TRUE(files.contains(path));

  auto original = read_members(TEMPLATE);
  auto copied = read_members(path);
  ASSERT_EQ(copied.size(), original.size());
  for (std::size_t i = 0; i < original.size(); ++i) {
    EXPECT_EQ(copied[i].name, original[i].name);
    EXPECT_EQ(copied[i].method, original[i].method) << original[i].name;
    EXPECT_EQ(copied[i].mtime, original[i].mtime) << original[i].name;
    if (original[i].name != SLIDE_PART) EXPECT_EQ(copied[i].text, original[i].text) << original[i].name;
  }

  auto slide = member_text(path, SLIDE_PART);
  EXPECT_EQ(slide.find(PLACEHOLDER), std::string::npos);
  EXPECT_NE(slide.find("<m:oMath>" + run("a") + run("b") + "</m:oMath>"), std::string::npos) << slide;
  // The slide stays well-formed and the equation sits in a14:m inside mc:AlternateContent.
  xmlDocPtr doc = xmlReadMemory(slide.data(), static_cast<int>(slide.size()), "slide.xml", nullptr, XML_PARSE_NONET);
  ASSERT_NE(doc, nullptr);
  xmlFreeDoc(doc);
  auto alternate = slide.find("<mc:AlternateContent>");
  auto math = slide.find("<a14:m>");
  ASSERT_NE(alternate, std::string::npos);
  EXPECT_GT(math, alternate);
}

TEST(EquationPackage, ReplacesOnlyTheFirstPlaceholderAndKeepsStoredMembersStored) {
  mwk::testing::TempDir dir;
  auto fixture = dir / "two.pptx";
  write_zip(fixture, {{"[Content_Types].xml", "<Types/>"},
                      {SLIDE_PART, "<s>__OMATH__|__OMATH__</s>"},
                      {"ppt/media/picture.bin", "raw bytes"}});
  TempFiles files;
  auto path = build_equation_pptx("<m:oMath " + M + ">" + run("q") + "</m:oMath>", fixture, dir / "out", files);
  auto members = read_members(path);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[1].text, "<s>" + run("q") + "|__OMATH__</s>");
  EXPECT_EQ(members[2].method, ZIP_CM_STORE);
  EXPECT_EQ(members[2].text, "raw bytes");
}

TEST(EquationPackage, WritesNoFileWhenTheInputOrTheTemplateIsWrong) {
  mwk::testing::TempDir dir;
  TempFiles files;
  EXPECT_THROW(build_equation_pptx("not xml <", TEMPLATE, dir.path(), files), BadInput);
  auto no_placeholder = dir / "plain.pptx";
  write_zip(no_placeholder, {{SLIDE_PART, "<s/>"}});
  EXPECT_THROW(build_equation_pptx("<m:oMath " + M + "/>", no_placeholder, dir / "out", files), std::runtime_error);
  EXPECT_THROW(build_equation_pptx("<m:oMath " + M + "/>", dir / "missing.pptx", dir / "out", files), std::runtime_error);
  EXPECT_TRUE(files.paths().empty());
  std::size_t written = 0;
  for (auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("mwkdeck_eq_", 0) == 0) ++written;
  }
  EXPECT_EQ(written, 0u);
}

TEST(EquationPackage, EachPackageHasItsOwnName) {
  mwk::testing::TempDir dir;
  TempFiles files;
  auto omml = "<m:oMath " + M + ">" + run("a") + "</m:oMath>";
  auto first = build_equation_pptx(omml, TEMPLATE, dir.path(), files);
  auto second = build_equation_pptx(omml, TEMPLATE, dir.path(), files);
  EXPECT_NE(first, second);
  EXPECT_EQ(files.paths().size(), 2u);
}

TEST(TempFiles, CleanupDeletesAndCountsMissingFilesAsDeleted) {
  mwk::testing::TempDir dir;
  TempFiles files;
  auto present = dir / "a.pptx";
  std::ofstream(present) << "x";
  files.add(present);
  files.add(dir / "gone.pptx");
  // A folder in place of a file cannot be removed by a plain delete: it stays for the next try.
  auto stuck = dir / "stuck";
  std::filesystem::create_directories(stuck / "inner");
  files.add(stuck);
  EXPECT_EQ(files.cleanup(), 1u);
  EXPECT_FALSE(std::filesystem::exists(present));
  EXPECT_EQ(files.paths(), std::vector<std::filesystem::path>{stuck});
}

}  // namespace
}  // namespace mwk::presentation
