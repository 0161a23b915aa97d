#include "writer/word_bridge.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "writer/com_step.h"

namespace mwk::writer {
namespace {

TEST(ValidFontSize, OnlyNumbersStrictlyBetweenZeroAndAThousand) {
  struct Case {
    HostValue value;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {HostValue(12), 12.0},       {HostValue(10.5), 10.5},    {HostValue(999.9), 999.9},
      {HostValue(0), std::nullopt}, {HostValue(1000), std::nullopt}, {HostValue(-3), std::nullopt},
      // The program's answer for a mixed or undefined size.
      {HostValue(9999999), std::nullopt},
      // A truth value is not a size, even though it converts to a number elsewhere.
      {HostValue(true), std::nullopt}, {HostValue("12"), std::nullopt}, {HostValue(nullptr), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_font_size(c.value), c.expected) << c.value.describe();
}

TEST(ComStep, TurnsAHostFailureIntoBusyNamingTheStep) {
  try {
    com_step("粘贴公式", []() -> int { throw HostCallError(-2147467259, "WPS 在 15 秒内没有响应"); });
    FAIL() << "no failure";
  } catch (const Busy& e) {
    EXPECT_EQ(e.message(), "WPS 没有响应「粘贴公式」这一步");
    EXPECT_EQ(e.code(), "com");
    EXPECT_EQ(e.hint(), "确认 WPS 没有弹出对话框，稍后再试");
  }
  // A member this WPS lacks (the add-in's texts, COM's unknown name) is not worth a retry.
  for (const HostCallError& missing : {HostCallError(-2147467259, "对象没有成员 BuildUp"),
                                       HostCallError(-2147467259, "InsertXML 不是方法"),
                                       HostCallError(-2147352570, "Unknown name.")}) {
    try {
      com_step("把公式排成专业型", [&]() -> int { throw missing; });
      ADD_FAILURE() << "no failure";
    } catch (const NotReady& e) {
      EXPECT_EQ(e.message(), "这个 WPS 不支持「把公式排成专业型」");
      EXPECT_EQ(e.code(), "unsupported");
    }
  }
  // A step WPS received but did not answer keeps the channel's hint: look before retrying.
  try {
    com_step("粘贴公式", []() -> int {
      throw HostCallError(-2147467259, "WPS 在 15 秒内没有响应").set_hint("WPS 已经收到这一步");
    });
  } catch (const Busy& e) {
    EXPECT_EQ(e.hint(), "WPS 已经收到这一步");
  }
  // Other failures pass through unchanged; values come back.
  EXPECT_THROW(com_step("移动光标", []() -> int { throw NotReady("x", "", "no_anchor"); }), NotReady);
  EXPECT_EQ(com_step("移动光标", [] { return 7; }), 7);
}

TEST(WordBridge, WithoutAWriterTheDesktopInsertionSaysSo) {
  WordBridge word;
  try {
    word.insert_omml_into_active_word("<m:oMath xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"/>");
    FAIL() << "no failure";
  } catch (const NotReady& e) {
    EXPECT_EQ(e.code(), "no_writer");
  }
}

}  // namespace
}  // namespace mwk::writer
