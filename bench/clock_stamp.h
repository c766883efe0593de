#pragma once
// A millisecond stamp drawn into a 1920-wide BGRA picture and read back from
// a decoded (possibly scaled) luma plane: the low 32 bits of the system-wide
// monotonic clock as black and white blocks from the top-left corner, in one
// row along the top edge or, with fewer `columns`, in a block of rows (8
// columns: 128x64 px). The sender
// and the receiver of a benchmark read the same clock, so their difference
// is the frame's latency.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace halvit::bench {

inline constexpr int kStampReferenceWidth = 1920;
inline constexpr int kStampBits = 32;
inline constexpr int kStampBlock = 16;  // px at the reference width

inline std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void drawStamp(std::uint8_t* bgra, std::size_t strideBytes, std::uint32_t stamp,
                      int columns = kStampBits) {
  for (int bit = 0; bit < kStampBits; ++bit) {
    const std::uint8_t v = (stamp >> bit) & 1 ? 255 : 0;
    const std::size_t top = static_cast<std::size_t>(bit / columns) * kStampBlock;
    const std::size_t left = static_cast<std::size_t>(bit % columns) * kStampBlock * 4;
    for (std::size_t y = top; y < top + kStampBlock; ++y) {
      std::memset(bgra + y * strideBytes + left, v, kStampBlock * 4);
    }
  }
}

// Reads the stamp at the centre of each block; a scaled picture scales the blocks.
inline std::uint32_t readStamp(const std::uint8_t* y, int stride, int width,
                               int columns = kStampBits) {
  const double scale = width / static_cast<double>(kStampReferenceWidth);
  std::uint32_t stamp = 0;
  for (int bit = 0; bit < kStampBits; ++bit) {
    const int cx = static_cast<int>(((bit % columns) * kStampBlock + kStampBlock / 2) * scale);
    const int cy = static_cast<int>(((bit / columns) * kStampBlock + kStampBlock / 2) * scale);
    if (y[cy * stride + cx] > 128) stamp |= 1u << bit;
  }
  return stamp;
}

}  // namespace halvit::bench
