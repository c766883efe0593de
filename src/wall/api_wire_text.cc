/*
 * Works byte by byte and keeps no state: one function rewrites text for a path, the other only
 * judges it and changes nothing.
 */
#include "wall/api_wire_text.h"

namespace halvit {

std::string percentEncodePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte above 0x7F would be negative and its shift would index before
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      // High half first: '/' is 0x2F and gives "%2F"; '%' itself becomes "%25", so encoding twice
      // changes the text again.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool isCookieValue(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool octet = c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) ||
                       (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
    if (!octet) return false;
  }
  // Empty text passes too.
  return true;
}

}  // namespace halvit
