#pragma once
// Bit reads over a NAL unit's payload (RBSP): fixed-width fields and
// Exp-Golomb codes, after the emulation-prevention bytes are taken out.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvit {

// The payload without its emulation-prevention bytes (00 00 03 -> 00 00);
// at most its first `limit` bytes, counted after they are taken out.
std::vector<std::uint8_t> unescapeRbsp(const std::uint8_t* data, std::size_t size,
                                       std::size_t limit = SIZE_MAX);

// Reads past the end give zero bits and clear `ok`.
class RbspBits {
 public:
  explicit RbspBits(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool ok() const { return ok_; }
  std::uint32_t bit();
  std::uint32_t bits(int n);
  std::uint32_t ue();
  void skip(std::size_t n) {
    if (n > bytes_.size() * 8 - pos_) ok_ = false;
    pos_ = ok_ ? pos_ + n : bytes_.size() * 8;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace halvit
