#pragma once
// UTF-8 / UTF-16 helpers. Text is UTF-8 everywhere; UTF-16 exists only where
// a limit or a peer counts UTF-16 code units.
#include <cstddef>
#include <string>
#include <string_view>

namespace halvit::os {

// Decodes one code point at `at`, advancing `at`. Ill-formed input yields
// U+FFFD and skips the maximal subpart (the rule of Unicode's chapter 3).
char32_t decodeUtf8(std::string_view text, std::size_t& at);
// Converts UTF-8 to UTF-16. Malformed sequences become U+FFFD, one per
// maximal ill-formed subpart; embedded NULs are kept.
std::u16string utf8ToUtf16(std::string_view text);
// Converts UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);
// Number of UTF-16 code units `text` needs (malformed bytes count as U+FFFD).
std::size_t utf16Length(std::string_view text);
// True when `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);
// `text` with every malformed sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text);
// ISO 8859-1 (every byte one code point) as UTF-8.
std::string latin1ToUtf8(std::string_view text);
// `text` with A-Z lowered, whatever the process locale; other bytes kept.
std::string lowerAscii(std::string text);

}  // namespace halvit::os
