#include "recognize/clean.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mwk::recognize {
namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(CleanLatex, StripsOneWrapper) {
  const Case cases[] = {
      {"$$x^2$$", "x^2"},
      {"$$", "$$"},                                   // too short to be a pair
      {"$", "$"},
      {"```latex\n\\frac{a}{b}\n```", "\\frac{a}{b}"},
      {"```\nx+1\n```", "x+1"},
      {"  ```latex \\alpha", "\\alpha"},              // unterminated fence: only the opener goes
      {"\\[ a+b \\]", "a+b"},
      {"\\(a\\)", "a"},
      {"$ y $", "y"},
      {"$$ $x$ $$", "$x$"},                           // one pair only
      {"  \\sqrt{2}  \n", "\\sqrt{2}"},
      {"", ""},
      {"$a$ + $b$", "a$ + $b"},                       // begins and ends with $: treated as one pair
  };
  for (const auto& c : cases) EXPECT_EQ(clean_latex(c.in), c.out) << c.in;
}

TEST(CleanCloudText, FlattensListsAndIgnoresWhatIsNotText) {
  using nlohmann::json;
  EXPECT_EQ(clean_cloud_text(json("$$x$$")), "x");
  EXPECT_EQ(clean_cloud_text(json::array({{{"type", "text"}, {"text", "$$a"}},
                                          {{"type", "image_url"}, {"image_url", {{"url", "data:"}}}},
                                          "stray",
                                          {{"type", "text"}, {"text", "+b$$"}}})),
            "a+b");
  EXPECT_EQ(clean_cloud_text(json()), "");
  EXPECT_EQ(clean_cloud_text(json(42)), "");
  EXPECT_EQ(clean_cloud_text(json::array({{{"text", 5}}})), "");
}

TEST(FixCjk, WrapsChineseInText) {
  const Case cases[] = {
      {"\\mathrm{恒 力}", "\\text{恒力}"},
      {"W_{合}", "W_{\\text{合}}"},
      {"\\mathrm{kg}", "\\mathrm{kg}"},
      {"\\text{速度} = v", "\\text{速度} = v"},        // already wrapped: untouched
      {"\\text {已有} 平均 速度", "\\text {已有} \\text{平均速度}"},
      {"v_{初}^{2}", "v_{\\text{初}}^{2}"},
      {"F=ma", "F=ma"},
      {"\\mathrm { 吸 热 } Q", "\\text{吸热} Q"},
      {"㐀豈", "\\text{㐀豈}"},                          // extension A and compatibility ideographs
  };
  for (const auto& c : cases) EXPECT_EQ(fix_cjk(c.in), c.out) << c.in;
}

TEST(TidySpaces, RemovesTokenSpacingButKeepsWhatMatters) {
  const Case cases[] = {
      {"v ^ {2} - v _ {0}", "v^{2}-v_{0}"},
      {"\\theta x", "\\theta x"},
      {"\\theta  x", "\\theta x"},
      {"\\theta + x", "\\theta+x"},
      {"\\text{a b} + c", "\\text{a b}+c"},
      {"\\alpha \\beta", "\\alpha\\beta"},
      {"\\sin 2x", "\\sin2x"},                      // a digit after a control word needs no space
      {"\\Delta 速", "\\Delta 速"},                  // CJK letters count as letters
      {"\\\\ x", "\\\\x"},                          // a line break is not a control word
  };
  for (const auto& c : cases) EXPECT_EQ(tidy_spaces(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mwk::recognize
