// docs/latex-commands.md is generated from the command tables; this test fails when they drift.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "convert/chain.h"
#include "convert/latex_commands.h"
#include "convert/latex_symbols.h"

namespace mwk::latex {
namespace {

const char* kPath = "docs/latex-commands.md";  // tests run from the source root

TEST(LatexCommandList, DocumentMatchesTables) {
  std::string expected = command_list_markdown();
  if (std::getenv("MWK_WRITE_COMMAND_LIST")) {
    std::ofstream(kPath) << expected;
  }
  std::ifstream file(kPath);
  ASSERT_TRUE(file) << kPath << " is missing";
  std::stringstream content;
  content << file.rdbuf();
  if (content.str() == expected) return;
  // Name the first line that differs rather than printing both documents.
  std::istringstream have(content.str()), want(expected);
  std::string have_line, want_line;
  int line = 0;
  for (;;) {
    ++line;
    bool more_have = static_cast<bool>(std::getline(have, have_line));
    bool more_want = static_cast<bool>(std::getline(want, want_line));
    if (!more_have && !more_want) break;
    if (!more_have) have_line = "(end of file)";
    if (!more_want) want_line = "(end of list)";
    if (have_line != want_line) {
      ADD_FAILURE() << kPath << " differs from the tables at line " << line << ":\n  file:   "
                    << have_line << "\n  tables: " << want_line
                    << "\nregenerate with MWK_WRITE_COMMAND_LIST=1 "
                       "build/tests/convert_forward_tests --gtest_filter=LatexCommandList.*";
      return;
    }
  }
}

TEST(LatexCommandList, EveryListedCommandConverts) {
  // Each table entry must actually work with a plausible argument.
  for (const Symbol& s : all_symbols()) {
    EXPECT_NO_THROW(latex_to_omml(std::string("a\\") + s.name + " b")) << s.name;
  }
  for (const OperatorName& o : all_operator_names()) {
    EXPECT_NO_THROW(latex_to_omml(std::string("\\") + o.name + " x")) << o.name;
  }
  for (const CommandSpec& c : all_commands()) {
    std::string name = c.name;
    std::string latex;
    if (c.special == Special::left || c.special == Special::right) {
      latex = "\\left( x \\right)";
    } else if (c.special == Special::middle) {
      latex = "\\left( x \\" + name + "| y \\right)";
    } else if (c.special == Special::big_delimiter) {
      latex = "\\" + name + "(";
    } else if (c.special == Special::begin_environment || c.special == Special::end_environment) {
      latex = "\\begin{matrix}x\\end{matrix}";
    } else if (c.special == Special::new_row || c.special == Special::horizontal_line) {
      latex = "\\begin{array}{c}\\" + name + " x \\\\ y\\end{array}";
    } else if (c.special == Special::limits) {
      latex = "\\sum\\" + name + "_a^b";
    } else if (c.special == Special::negation) {
      latex = "a \\not= b";
    } else if (c.special == Special::color_switch) {
      latex = "\\color{red} x";
    } else if (c.special == Special::tag) {
      latex = "x \\tag{1}";
    } else if (c.special == Special::substack) {
      latex = "\\sum_{\\substack{a\\\\b}}";
    } else if (c.special == Special::operator_name) {
      latex = "\\operatorname{f} x";
    } else if (c.special == Special::multicolumn) {
      latex = "\\begin{array}{cc}\\multicolumn{2}{c}{x}\\end{array}";
    } else if (c.special == Special::chemistry) {
      latex = "\\" + name + "{2H2 + O2 -> 2H2O}";
    } else {
      latex = "{a \\" + name;
      for (const char* p = c.shape; *p; ++p) {
        latex += *p == 'o'   ? "[1]"
                 : *p == 'r' ? (name == "hspace" ? "{1em}" : "{red}")
                 : *p == 'd' ? "1em"
                 : *p == 's' ? "*"
                             : "{x}";
      }
      latex += " b}";
    }
    try {
      latex_to_omml(latex);
    } catch (const std::exception& e) {
      ADD_FAILURE() << latex << ": " << e.what();
    }
  }
  for (const EnvironmentSpec& e : all_environments()) {
    std::string name = e.name;
    std::string args = e.takes_column_spec ? (name.rfind("align", 0) == 0 ? "{2}" : "{cc}") : "";
    std::string latex = "\\begin{" + name + "}" + args + "a & b \\\\ c & d\\end{" + name + "}";
    EXPECT_NO_THROW(latex_to_omml(latex)) << latex;
  }
}

}  // namespace
}  // namespace mwk::latex
