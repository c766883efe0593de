/*
 * Turns Base64 text back into bytes and then into a BGRA picture, so tests can compare pixels
 * instead of encoded text. The pixel reader and the colour distance then work on that decoded
 * picture, the latter leaving room for lossy formats.
 */
#pragma once
// Helpers for tests that decode what the image functions produced.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/image_codec.h"

namespace halvit::testing {

// Strict decoder of the standard alphabet with "=" padding; empty on any
// malformed input.
inline std::vector<uint8_t> base64Decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  if (text.size() % 4 != 0) return {};
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only as the third or fourth character of the last group. Once it has begun,
      // another letter is malformed, so "Zg=A" gives an empty result.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return {};
      v[k] = value(c);
      if (v[k] < 0) return {};
    }
    // Four 6-bit values make 24 bits. For "Zg==" they are 25, 32, 0, 0, so n is 0x660000; with two
    // pads just the top byte, 0x66 or 'f', is kept.
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

inline os::DecodedImage decodeBase64Jpeg(const std::string& text) {
  const std::vector<uint8_t> bytes = base64Decode(text);
  return os::decodeJpeg(bytes.data(), bytes.size());
}

inline os::DecodedImage decodeBase64Png(const std::string& text) {
  const std::vector<uint8_t> bytes = base64Decode(text);
  return os::decodePng(bytes.data(), bytes.size());
}

// One pixel of tight BGRA as 0xAARRGGBB.
inline uint32_t pixelAt(const std::vector<uint8_t>& bgra, int width, int x, int y) {
  const uint8_t* p = bgra.data() + (static_cast<size_t>(y) * width + x) * 4;
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// Largest difference of the colour channels (alpha ignored).
inline int colourDistance(uint32_t a, uint32_t b) {
  int worst = 0;
  // Shifts 0, 8 and 16 select blue, green and red.
  for (int shift = 0; shift <= 16; shift += 8) {
    const int d = std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF));
    if (d > worst) worst = d;
  }
  return worst;
}

}  // namespace halvit::testing
