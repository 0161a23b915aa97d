// Malformed LaTeX fails with the converter's own error: a short Chinese reason and where.
#include <gtest/gtest.h>

#include <string>

#include "convert/chain.h"
#include "foundation/errors.h"

namespace mwk {
namespace {

struct Case {
  const char* name;
  std::string latex;
  std::string reason;
};

class MalformedLatex : public testing::TestWithParam<Case> {};

TEST_P(MalformedLatex, FailsWithReasonAndPosition) {
  try {
    latex_to_omml(GetParam().latex);
    ADD_FAILURE() << "no error for " << GetParam().latex;
  } catch (const ConversionError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().reason);
    FriendlyRecord reply = friendly(e);
    EXPECT_EQ(reply.code, "bad_latex");
    EXPECT_EQ(reply.error, "LaTeX 写法有误：" + GetParam().reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedLatex,
    testing::Values(
        Case{"unclosed_brace", "\\frac{a}{b", "缺少右花括号（第 9 个字符）"},
        Case{"extra_brace", "a}b", "多余的右花括号（第 2 个字符）"},
        Case{"missing_argument", "\\frac{a}", "\\frac 缺少参数（第 9 个字符）"},
        Case{"missing_argument_before_brace", "{\\sqrt}", "\\sqrt 缺少参数（第 7 个字符）"},
        Case{"unknown_command", "x+\\foo y", "未知命令 \\foo（第 3 个字符）"},
        // Overlong forms are not the characters they spell: each byte is one U+FFFD, so an
        // overlong backslash starts no command and an overlong newline ends no comment.
        // Positions count characters, not bytes.
        Case{"overlong_letters_in_command", "\\\xC1\x81\xC1\x82+\\foo",
             "未知命令 \\\uFFFD（第 1 个字符）"},
        Case{"overlong_backslash", "\xC1\x9C}", "多余的右花括号（第 3 个字符）"},
        Case{"position_after_invalid_bytes", "\xFF\xC1\x81}", "多余的右花括号（第 4 个字符）"},
        Case{"overlong_space", "\xE2\xC0\x89\x0Bx", "含有无法识别的控制字符（第 4 个字符）"},
        Case{"overlong_newline_in_comment", "a%b\xC0\x8A\n}", "多余的右花括号（第 7 个字符）"},
        Case{"left_without_right", "\\left( x", "\\left 缺少对应的 \\right（第 1 个字符）"},
        Case{"right_without_left", "x \\right)", "\\right 缺少对应的 \\left（第 3 个字符）"},
        Case{"left_without_delimiter", "\\left x \\right)",
             "\\left 后面缺少括号等定界符（第 7 个字符）"},
        Case{"mismatched_end", "\\begin{pmatrix}1\\end{bmatrix}",
             "环境不匹配：\\begin{pmatrix} 以 \\end{bmatrix} 结束（第 17 个字符）"},
        Case{"missing_end", "\\begin{cases}1", "环境 cases 缺少 \\end{cases}（第 1 个字符）"},
        Case{"unknown_environment", "\\begin{foo}x\\end{foo}", "未知环境 foo（第 1 个字符）"},
        Case{"end_without_begin", "x\\end{matrix}", "\\end 缺少对应的 \\begin（第 2 个字符）"},
        Case{"tab_outside_table", "a & b", "& 只能用在表格或对齐环境中（第 3 个字符）"},
        Case{"tab_in_group_inside_table", "\\begin{matrix}{a&b}\\end{matrix}",
             "& 只能用在表格或对齐环境中（第 17 个字符）"},
        Case{"double_superscript", "x^2^3", "上标重复：一个符号只能有一个上标（第 4 个字符）"},
        Case{"double_subscript", "x_1_2", "下标重复：一个符号只能有一个下标（第 4 个字符）"},
        Case{"prime_after_superscript", "x^2'", "上标重复：一个符号只能有一个上标（第 4 个字符）"},
        Case{"empty_superscript", "x^", "上标缺少内容（第 3 个字符）"},
        Case{"empty_subscript_before_brace", "{x_}", "下标缺少内容（第 4 个字符）"},
        Case{"limits_on_letter", "x\\limits_0", "\\limits 只能跟在求和、积分等运算符后面（第 2 个字符）"},
        Case{"trailing_backslash", "x\\", "末尾多了一个反斜杠（第 2 个字符）"},
        Case{"control_character", "x\x01", "含有无法识别的控制字符（第 2 个字符）"},
        Case{"dollar_inside", "a$b", "公式中间不能出现 $（第 2 个字符）"},
        Case{"text_unclosed", "\\text{abc", "缺少右花括号（第 6 个字符）"},
        Case{"text_unknown_command", "\\text{\\frac}", "文字中不支持命令 \\frac（第 7 个字符）"},
        Case{"bad_column_spec", "\\begin{array}{cx}a\\end{array}",
             "表格列格式写法有误（第 14 个字符）"},
        Case{"column_repeat_without_body", "\\begin{array}{*{3}}a\\end{array}",
             "表格列格式写法有误（第 14 个字符）"},
        Case{"column_repeat_too_wide", "\\begin{array}{*{999}{c}}a\\end{array}",
             "表格列格式写法有误（第 14 个字符）"},
        Case{"empty_repeats_nest", "\\begin{array}{*{200}{*{200}{*{200}{*{200}{}}}}}a\\end{array}",
             "表格列格式写法有误（第 14 个字符）"},
        Case{"starred_matrix_bad_alignment", "\\begin{pmatrix*}[x]a\\end{pmatrix*}",
             "\\begin{pmatrix*} 的对齐方式只能是 [l]、[c] 或 [r]（第 17 个字符）"},
        Case{"typed_and_written_superscript", "x²^3", "上标重复：一个符号只能有一个上标（第 3 个字符）"},
        Case{"bad_hspace", "\\hspace{abc}", "\\hspace 的长度写法有误（第 8 个字符）"},
        Case{"bad_kern", "\\kern abc", "\\kern 的长度写法有误（第 7 个字符）"},
        Case{"kern_without_unit", "x\\mkern3", "\\mkern 的长度写法有误（第 8 个字符）"},
        Case{"kern_bad_stretch", "\\hskip1em plus x", "\\hskip 的长度写法有误（第 7 个字符）"},
        Case{"kern_braced_extra", "\\kern{1em x}", "\\kern 的长度写法有误（第 6 个字符）"},
        Case{"kern_without_length", "{\\kern}", "\\kern 缺少参数（第 7 个字符）"},
        Case{"multicolumn_outside_table", "a\\multicolumn{2}{c}{x}",
             "\\multicolumn 只能用在表格的单元格开头（第 2 个字符）"},
        Case{"multicolumn_inside_cell", "\\begin{array}{cc}a\\multicolumn{2}{c}{x}\\end{array}",
             "\\multicolumn 只能用在表格的单元格开头（第 19 个字符）"},
        Case{"multicolumn_zero", "\\begin{matrix}\\multicolumn{0}{c}{x}\\end{matrix}",
             "\\multicolumn 的列数应是 1 到 64 的整数（第 27 个字符）"},
        Case{"multicolumn_too_many", "\\begin{matrix}\\multicolumn{65}{c}{x}\\end{matrix}",
             "\\multicolumn 的列数应是 1 到 64 的整数（第 27 个字符）"},
        Case{"multicolumn_two_columns_in_spec", "\\begin{matrix}\\multicolumn{2}{cc}{x}\\end{matrix}",
             "\\multicolumn 的列格式只能是 l、c 或 r（第 30 个字符）"},
        Case{"row_break_in_group", "{a\\\\b}", "这里不能换行（\\\\）（第 3 个字符）"},
        Case{"not_without_symbol", "\\not", "\\not 后面缺少符号（第 5 个字符）"},
        Case{"switch_as_argument", "\\frac\\displaystyle x",
             "\\displaystyle 不能用作参数（第 6 个字符）"},
        Case{"two_tags", "x\\tag{1}\\tag{2}", "一行只能有一个 \\tag（第 9 个字符）"},
        Case{"position_counts_characters", "速度}", "多余的右花括号（第 3 个字符）"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(MalformedLatex, DeepNestingFailsInsteadOfOverflowing) {
  std::string deep(5000, '{');
  EXPECT_THROW(latex_to_omml(deep + "x" + std::string(5000, '}')), ConversionError);
  std::string scripts;
  for (int i = 0; i < 3000; ++i) scripts += "x^{";
  EXPECT_THROW(latex_to_omml(scripts), ConversionError);
  std::string functions;
  for (int i = 0; i < 3000; ++i) functions += "\\sin ";
  EXPECT_THROW(latex_to_omml(functions + "x"), ConversionError);
}

TEST(MalformedLatex, NestingWithinTheLimitConverts) {
  std::string nested;
  for (int i = 0; i < 20; ++i) nested += "\\frac{1}{";
  nested += "x" + std::string(20, '}');
  EXPECT_NO_THROW(latex_to_omml(nested));
}

TEST(MalformedLatex, InvalidUtf8BecomesReplacementCharacter) {
  std::string out = latex_to_omml("a\xFF" "b");
  EXPECT_NE(out.find("\xEF\xBF\xBD"), std::string::npos) << out;
}

}  // namespace
}  // namespace mwk
