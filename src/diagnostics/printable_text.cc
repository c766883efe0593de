#include "diagnostics/printable_text.h"

#include <algorithm>
#include <cstdint>

namespace halvit {

namespace {

bool plainAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
}

bool isBidiControl(std::uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void addHex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The length of the well-formed UTF-8 sequence at `p` (at most `left` bytes)
// and its code point; 0 when the bytes there are not one.
int decode(const unsigned char* p, std::size_t left, std::uint32_t& cp) {
  const unsigned char c = p[0];
  int length = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (left < static_cast<std::size_t>(length)) return 0;
  for (int i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are malformed.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return length;
}

}  // namespace

std::string printableText(std::string_view text) {
  if (plainAscii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F)
        addHex(out, "\\x", c, 2);
      else
        out += static_cast<char>(c);
      ++p;
      --left;
      continue;
    }
    std::uint32_t cp = 0;
    const int length = decode(p, left, cp);
    if (length == 0) {
      addHex(out, "\\x", c, 2);
      ++p;
      --left;
      continue;
    }
    if (cp <= 0x9F || isBidiControl(cp))
      addHex(out, "\\u", cp, 4);
    else
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
    p += length;
    left -= static_cast<std::size_t>(length);
  }
  return out;
}

}  // namespace halvit
