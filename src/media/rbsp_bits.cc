/*
 * Turns a NAL unit's bytes into its unescaped payload and reads that most significant bit first;
 * the reads here all go through bit(), which holds the end check.
 */
#include "media/rbsp_bits.h"

#include <algorithm>

namespace halvit {

std::vector<std::uint8_t> unescapeRbsp(const std::uint8_t* data, std::size_t size,
                                       std::size_t limit) {
  std::vector<std::uint8_t> out;
  out.reserve(std::min(size, limit));
  int zeros = 0;
  for (std::size_t i = 0; i < size && out.size() < limit; ++i) {
    // Clearing the count makes a new escape need two fresh zeros: 00 00 03 03 gives 00 00 03.
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = data[i] == 0 ? zeros + 1 : 0;
    out.push_back(data[i]);
  }
  return out;
}

std::uint32_t RbspBits::bit() {
  if (pos_ >= bytes_.size() * 8) {
    ok_ = false;
    return 0;
  }
  const std::uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
  ++pos_;
  return b;
}

std::uint32_t RbspBits::bits(int n) {
  std::uint32_t v = 0;
  while (n-- > 0) v = (v << 1) | bit();
  return v;
}

std::uint32_t RbspBits::ue() {
  int zeros = 0;
  while (bit() == 0 && ok_) {
    // A longer run would shift 1u by 32, which is undefined.
    if (++zeros > 31) {
      ok_ = false;
      return 0;
    }
  }
  return ((1u << zeros) - 1) + bits(zeros);
}

}  // namespace halvit
