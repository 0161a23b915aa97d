// The latex2omml command, run as a function.
#include "convert/cli.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "convert/chain.h"

namespace mwk {
namespace {

struct Result {
  int code;
  std::string out;
  std::string err;
};

Result run(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = run_latex2omml(args, in, out, err);
  return {code, out.str(), err.str()};
}

TEST(Latex2OmmlCommand, PrintsOmmlOfOneFormula) {
  Result r = run({"x^2"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, latex_to_omml("x^2") + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(Latex2OmmlCommand, DoubleDashAllowsLeadingMinus) {
  Result r = run({"--", "-x"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, latex_to_omml("-x") + "\n");
  Result refused = run({"-x"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.out, "");
}

TEST(Latex2OmmlCommand, MathmlOption) {
  Result r = run({"--mathml", "--", "a"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, latex_to_mathml("a") + "\n");
}

TEST(Latex2OmmlCommand, MalformedInputReportsReplyTextAndFails) {
  Result r = run({"\\frac{a"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "LaTeX 写法有误：缺少右花括号（第 6 个字符）\n");
}

TEST(Latex2OmmlCommand, BatchKeepsOneLinePerFormula) {
  Result r = run({}, "a\n\\frac{\n\nb\r\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, latex_to_omml("a") + "\n\n\n" + latex_to_omml("b") + "\n");
  EXPECT_EQ(r.err, "LaTeX 写法有误：缺少右花括号（第 6 个字符）\nLaTeX 为空\n");
}

TEST(Latex2OmmlCommand, BatchOfGoodLinesSucceeds) {
  Result r = run({"--mathml"}, "x\ny\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, latex_to_mathml("x") + "\n" + latex_to_mathml("y") + "\n");
}

}  // namespace
}  // namespace mwk
