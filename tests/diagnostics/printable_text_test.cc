#include "diagnostics/printable_text.h"

#include <gtest/gtest.h>

namespace halvit {
namespace {

TEST(PrintableText, ControlsAndBidiOverridesBecomeEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Lobby \xc2\xb7 HQ", "Lobby \xc2\xb7 HQ"},  // other UTF-8 kept
      {"plain ASCII ~!", "plain ASCII ~!"},
      {"\x1b[2Jclear", "\\x1B[2Jclear"},
      {"bell\x07", "bell\\x07"},
      {"a\nb\rc\td", "a\\x0Ab\\x0Dc\\x09d"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7F"},
      {"c1 \xc2\x9b" "31m \xc2\x80 \xc2\x9f", "c1 \\u009B31m \\u0080 \\u009F"},
      {"raw \x9b" "31m", "raw \\x9B31m"},  // not UTF-8: the byte alone
      {"\xe2\x80\xae" "exe.gnp", "\\u202Eexe.gnp"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202A\\u202B\\u202C\\u202D"},
      {"\xe2\x81\xa6\xe2\x81\xa9", "\\u2066\\u2069"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200E\\u200F\\u061C"},
      // A joiner between two characters of a script or an emoji joins them;
      // anywhere else it only hides.
      {"\xe2\x80\x8d joiner alone", "\\u200D joiner alone"},
      {"Lob\xe2\x80\x8d" "by", "Lob\\u200Dby"},
      {"family \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", "family \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"},
      {"\xd9\x85\xe2\x80\x8c\xd9\x85", "\xd9\x85\xe2\x80\x8c\xd9\x85"},  // Persian keeps its ZWNJ
      // A backslash in the text is doubled: "\x1B" spelt out never reads as an escape.
      {"spelt \\x1B", "spelt \\\\x1B"},
      {"\\", "\\\\"},
      // Line and paragraph separators and what draws nothing.
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u2028b\\u2029c"},
      {"\xef\xbb\xbf" "Lobby", "\\uFEFFLobby"},
      {"Lo\xe2\x80\x8b" "bby\xe2\x81\xa0", "Lo\\u200Bbby\\u2060"},
      {"soft\xc2\xad" "hyphen", "soft\\u00ADhyphen"},
      {"filler \xe3\x85\xa4", "filler \\u3164"},
      {"vs \xef\xb8\x8f", "vs \\uFE0F"},
      {"tag \xf3\xa0\x80\x81", "tag \\U000E0001"},
      {"cut \xe2\x80", "cut \\xE2\\x80"},
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xC0\\xAF \\xE0\\x80\\xAF"},
      {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
      {"emoji \xf0\x9f\x98\x80", "emoji \xf0\x9f\x98\x80"},
      {"replacement \xef\xbf\xbd kept", "replacement \xef\xbf\xbd kept"},
  };
  for (const Case& c : cases) EXPECT_EQ(printableText(c.in), c.out) << ::testing::PrintToString(c.in);
}

// Names that differ only by what draws nothing compare equal.
TEST(PrintableText, InvisibleCharactersAreLeftOutOfAComparison) {
  EXPECT_EQ(withoutInvisible("Lo\xe2\x80\x8b" "bby\xef\xbb\xbf\xe2\x81\xa0"), "Lobby");
  EXPECT_EQ(withoutInvisible("\xe2\x80\xae" "Atrium\xc2\xad"), "Atrium");
  EXPECT_EQ(withoutInvisible("caf\xc3\xa9 \xff"), "caf\xc3\xa9 \xff");  // the rest stays, bad bytes too
}

// A peer's text is cut after a number of characters, never inside one, and
// says how long it was.
TEST(PrintableText, LongTextIsCutWithItsLength) {
  EXPECT_EQ(textExcerpt("short", 5), "short");
  EXPECT_EQ(textExcerpt("longer", 5), "longe\u2026 (6 bytes)");
  EXPECT_EQ(textExcerpt("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9\u2026 (6 bytes)");
  // Bytes that are not UTF-8 count one each: a run of them is cut as well.
  const std::string stray(1 << 20, '\x80');
  const std::string cut = textExcerpt("a" + stray);
  EXPECT_LT(cut.size(), kPeerTextChars + 32);
  EXPECT_NE(cut.find("(1048577 bytes)"), std::string::npos) << cut;
  // Escaped after the cut: what a terminal gets is bounded too.
  const std::string escaped = printableExcerpt(std::string(1 << 20, '\x1b'));
  EXPECT_EQ(escaped.rfind("\\x1B\\x1B", 0), 0u);
  EXPECT_LT(escaped.size(), 4 * kPeerTextChars + 32);
}

}  // namespace
}  // namespace halvit
