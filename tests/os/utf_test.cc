/*
 * Checks UTF-8 to UTF-16 conversion and back, including how malformed input is replaced.
 */
#include "os/utf.h"

#include <gtest/gtest.h>

namespace halvit::os {
namespace {

TEST(Utf, Utf16UnitsOfCommonText) {
  EXPECT_EQ(utf8ToUtf16(""), u"");
  EXPECT_EQ(utf8ToUtf16("a\xC3\xA9"), u"a\u00e9");
  EXPECT_EQ(utf16Length("a\xC3\xA9"), 2u);
  // A character outside the BMP takes a surrogate pair.
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2u);
  // Embedded NUL survives.
  EXPECT_EQ(utf8ToUtf16(std::string_view("a\0b", 3)).size(), 3u);
}

TEST(Utf, MalformedInputBecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  // E2 82 could begin a character, so the pair yields one U+FFFD; C0 never can, and A0 cannot
  // follow ED, so there each byte yields its own.
  const Case cases[] = {
      {"\xFF", u"\uFFFD"},
      {"a\xC3", u"a\uFFFD"},             // truncated sequence
      {"\xE2\x82z", u"\uFFFDz"},         // truncated then ASCII
      {"\xC0\xAF", u"\uFFFD\uFFFD"},     // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8ToUtf16(c.in), c.out) << c.in;
    EXPECT_FALSE(isValidUtf8(c.in));
    EXPECT_TRUE(isValidUtf8(sanitizeUtf8(c.in)));
  }
  EXPECT_TRUE(isValidUtf8("\xEF\xBF\xBD ok"));
  EXPECT_EQ(sanitizeUtf8("ok"), "ok");
}

TEST(Utf, RoundTripsThroughUtf16) {
  // The literal is split because \x9F would otherwise take the following e as another hex digit.
  const std::string s = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80 \xE4\xB8\xAD";
  EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(s)), s);
  // A lone high surrogate has no UTF-8 form and comes back as U+FFFD, bytes EF BF BD.
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace halvit::os
