#include "wall/sign_pub_key.h"

#include <openssl/evp.h>

#include <algorithm>

namespace halvit {

namespace {

std::string encodeKey(const std::uint8_t* raw) {
  unsigned char out[48];
  const int n = EVP_EncodeBlock(out, raw, 32);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

bool decodeSignPubKey(std::string_view text, std::array<std::uint8_t, 32>& out) {
  std::string s;
  for (char c : text) {
    if (c == ' ' || c == '\r' || c == '\n') continue;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    s += c;
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  if (s.size() != 43) return false;  // 32 bytes without padding
  s += '=';
  unsigned char raw[48];
  // EVP_DecodeBlock rejects characters outside the alphabet and counts the pad byte.
  if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(s.data()), 44) != 33) return false;
  if (encodeKey(raw) != s) return false;  // stray bits in the last character
  std::copy(raw, raw + 32, out.begin());
  return true;
}

std::string normalizeSignPubKey(std::string_view text) {
  std::array<std::uint8_t, 32> raw;
  return decodeSignPubKey(text, raw) ? encodeKey(raw.data()) : std::string();
}

}  // namespace halvit
