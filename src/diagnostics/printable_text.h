#pragma once
// Text from outside the program (a peer on the network, a file, a server's
// answer) as a terminal or a log may show it: nothing in it can move the
// cursor, clear the screen, ring the bell or reorder the line around it, a
// character that draws nothing shows as an escape, and an escape in the
// text itself reads differently from one made here. Such text is also cut
// before it is shown, so one peer cannot fill a terminal or a log.
#include <cstddef>
#include <string>
#include <string_view>

namespace halvit {

// `text` with every control and invisible character escaped, so that the
// result reads back one way only:
//  - a backslash as "\\";
//  - C0 and DEL as "\xNN", and each byte that is not part of well-formed
//    UTF-8 (a raw 0x9B is a CSI to some terminals) as "\xNN";
//  - C1 (U+0080-U+009F), the bidirectional controls, the line and paragraph
//    separators, and the characters that draw nothing (U+200B, U+2060,
//    U+FEFF, U+00AD, fillers, variation selectors, tags...) as "\uNNNN", or
//    "\UNNNNNNNN" beyond U+FFFF. The zero-width (non-)joiner stays between
//    two non-ASCII characters, where scripts and emoji sequences need it.
// Everything else, other UTF-8 included, is kept.
std::string printableText(std::string_view text);

// Whether `cp` draws nothing: format characters, fillers, variation
// selectors, tags. Two names that differ only by these look the same.
bool isInvisibleCharacter(char32_t cp);
// `text` without its invisible characters (bytes that are not UTF-8 stay):
// what a reader tells apart.
std::string withoutInvisible(std::string_view text);

// How much of a peer's text (a reason, a message, a name) is shown.
inline constexpr std::size_t kPeerTextChars = 300;

// The length in bytes of the first `maxChars` characters of `text` (a byte
// that is not UTF-8 counts as one).
std::size_t leadingCharactersBytes(std::string_view text, std::size_t maxChars);
// `text` itself when it has at most `maxChars` characters; otherwise its
// first `maxChars` characters (never part of one) followed by
// "… (N bytes)" with its whole length. Not escaped: for the log, which
// escapes, and for the page.
std::string textExcerpt(std::string_view text, std::size_t maxChars = kPeerTextChars);
// printableText of textExcerpt: for a terminal written to directly.
std::string printableExcerpt(std::string_view text, std::size_t maxChars = kPeerTextChars);

// `text` in quotes for a message: escaped, and cut after 64 characters
// (with its length said) so a huge argument is never echoed whole.
std::string quotedArgument(std::string_view text, char quote = '"');
// The same without quotes, for an argument named on its own ("unknown
// option: --frob").
std::string echoedArgument(std::string_view text);

}  // namespace halvit
