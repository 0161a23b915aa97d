// The number labels of two- and three-level lists, with restarts and start overrides, against
// what LibreOffice shows for the same document (its text export keeps the list labels).
// Needs soffice: MWK_WITH_LIBREOFFICE=1 scripts/setup.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "docview/docmodel_cli.h"
#include "docview/docx_content.h"

namespace mwk::docview {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // LibreOffice indents list paragraphs with spaces; the label starts after them.
    line.erase(0, line.find_first_not_of(' ') == std::string::npos ? line.size() : line.find_first_not_of(' '));
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

TEST(NumberingOracle, LabelsEqualLibreOfficesText) {
  ASSERT_EQ(std::system("command -v soffice >/dev/null"), 0) << "soffice is missing: MWK_WITH_LIBREOFFICE=1 scripts/setup.sh";
  const fs::path fixture = fs::absolute("docview/tests/fixtures/numbering_lists.docx");
  const fs::path work = fs::temp_directory_path() / ("numbering_oracle_" + std::to_string(::getpid()));
  fs::create_directories(work);
  const std::string command = "cd '" + work.string() + "' && timeout 180 soffice --headless '-env:UserInstallation=file://" +
                              work.string() + "/profile' --convert-to 'txt:Text (encoded):UTF8' --outdir '" +
                              work.string() + "' '" + fixture.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(work / "numbering_lists.txt", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  fs::remove_all(work);
  const auto expected = lines_of(text.str());

  std::ostringstream out, err;
  ASSERT_EQ(run_docmodel({fixture.string()}, out, err), 0) << err.str();
  std::vector<std::string> ours;
  const Json model = Json::parse(out.str());
  for (const auto& block : model["blocks"]) {
    std::string line;
    for (const auto& item : block["items"]) line += item.value("s", "");
    ours.push_back(line);
  }
  ASSERT_EQ(expected.size(), 41u);  // 38 list items and 3 plain paragraphs
  EXPECT_EQ(ours, expected);
}

}  // namespace
}  // namespace mwk::docview
