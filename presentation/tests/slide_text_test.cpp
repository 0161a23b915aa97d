#include <gtest/gtest.h>

#include <string>

#include "foundation/digest.h"
#include "presentation/slide_view.h"
#include "presentation/utf16.h"

namespace mwk::presentation {
namespace {

TEST(LocatePreview, MarksTheInsertionPointTrimsAndCuts) {
  struct Case {
    const char* line;
    std::size_t caret;
    const char* expected;
  };
  const Case cases[] = {
      {"斜边 c 满足 = a+b\r", 7, "斜边 c 满足| = a+b"},
      {"  abc  \r", 0, "|  abc"},
      {"直角三角形中\r", 6, "直角三角形中|"},
      {"ab", 99, "ab|"},
      // 45 characters: the preview keeps the first 40.
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五", 2,
       "一二|三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九"},
  };
  for (const auto& c : cases) EXPECT_EQ(locate_preview(c.line, c.caret), c.expected) << c.line;
}

TEST(Utf16, CountsAsTheProgramDoesAndDropsBrokenBytes) {
  EXPECT_EQ(utf8_to_utf16("a中").size(), 2u);
  EXPECT_EQ(utf8_to_utf16("\xF0\x9D\x91\xA5").size(), 2u);  // a letter outside the BMP takes two units
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16("x²+中\xF0\x9D\x91\xA5")), "x²+中\xF0\x9D\x91\xA5");
  EXPECT_EQ(valid_utf8("a\xFF" "b\xE4\xB8"), "ab");
  // Cutting through a surrogate pair drops the lone half.
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16("\xF0\x9D\x91\xA5").substr(0, 1)), "");
}

TEST(SlideKeys, NormalisedTextAndDigests) {
  EXPECT_EQ(slides::normalised_text(" x\t+\r1\n\v= 2 "), "x+1=2");
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace mwk::presentation
