#include "diagnostics/printable_text.h"

#include <algorithm>
#include <cstdint>

#include "os/utf.h"

namespace halvit {

namespace {

bool plainAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
}

bool isBidiControl(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void addHex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string printableText(std::string_view text) {
  if (plainAscii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t cp = os::decodeUtf8(text, at);
    const std::string_view bytes = text.substr(start, at - start);
    if (cp == 0xFFFD && bytes != "\xEF\xBF\xBD") {
      // Not UTF-8: each byte as it was.
      for (const char b : bytes) addHex(out, "\\x", static_cast<unsigned char>(b), 2);
    } else if (cp < 0x20 || cp == 0x7F) {
      addHex(out, "\\x", cp, 2);
    } else if ((cp >= 0x80 && cp <= 0x9F) || isBidiControl(cp)) {
      addHex(out, "\\u", cp, 4);
    } else {
      out += bytes;
    }
  }
  return out;
}

}  // namespace halvit
