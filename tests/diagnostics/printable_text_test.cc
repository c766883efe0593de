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
      {"\xe2\x80\x8d joiner kept", "\xe2\x80\x8d joiner kept"},
      {"cut \xe2\x80", "cut \\xE2\\x80"},
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xC0\\xAF \\xE0\\x80\\xAF"},
      {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
      {"emoji \xf0\x9f\x98\x80", "emoji \xf0\x9f\x98\x80"},
      {"replacement \xef\xbf\xbd kept", "replacement \xef\xbf\xbd kept"},
  };
  for (const Case& c : cases) EXPECT_EQ(printableText(c.in), c.out) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace halvit
