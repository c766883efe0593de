/*
 * Repacks, shrinks and turns pictures held in byte vectors. copyPackedRows drops the padding
 * between rows, which gives the tight layout the other two index as (y * width + x) * 4. Those two
 * move four bytes per pixel whole and write width and height back only along with a new picture,
 * so the caller must keep the size and the returned buffer together.
 */
#include "media/bgra_frames.h"

#include <algorithm>
#include <cstring>

namespace halvit {

bool copyPackedRows(const std::uint8_t* source, std::size_t sourceSize, std::ptrdiff_t pitch,
                    std::size_t rowBytes, int rows, std::vector<std::uint8_t>& out) {
  out.clear();
  // The sign is tested before the cast, since a negative pitch would turn into a huge size and
  // pass as long enough.
  if (!source || rows <= 0 || rowBytes == 0 || pitch < 0 ||
      static_cast<std::size_t>(pitch) < rowBytes) {
    return false;
  }
  // The last row needs no padding behind it: 3 rows of 400 bytes at pitch 512 take 2 * 512 + 400 =
  // 1424 bytes.
  const std::size_t need = static_cast<std::size_t>(pitch) * (rows - 1) + rowBytes;
  if (need > sourceSize) return false;
  out.resize(rowBytes * rows);
  for (int y = 0; y < rows; ++y) {
    std::memcpy(out.data() + rowBytes * y, source + static_cast<std::size_t>(pitch) * y, rowBytes);
  }
  return true;
}

std::vector<std::uint8_t> scaleToFitNearest(const std::vector<std::uint8_t>& bgra, int& width,
                                            int& height, int maxSide) {
  const int w = width;
  const int h = height;
  if (w <= 0 || h <= 0 || bgra.size() < static_cast<std::size_t>(w) * h * 4) return {};
  int newW = 0;
  int newH = 0;
  // The longer side is capped and the other follows: 1920x1080 with maxSide 320 becomes 320x180. A
  // very thin picture keeps at least one pixel.
  if (w < h) {
    newH = std::min(maxSide, h);
    newW = std::max(1, static_cast<int>(static_cast<long long>(w) * newH / h));
  } else {
    newW = std::min(maxSide, w);
    newH = std::max(1, static_cast<int>(static_cast<long long>(h) * newW / w));
  }
  // Covers a maxSide of zero or less.
  newW = std::max(1, newW);
  newH = std::max(1, newH);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(newW) * newH * 4);
  for (int y = 0; y < newH; ++y) {
    // Rounds down, so sy stays below h; the 64-bit product cannot overflow.
    const int sy = static_cast<int>(static_cast<long long>(h) * y / newH);
    for (int x = 0; x < newW; ++x) {
      const int sx = static_cast<int>(static_cast<long long>(w) * x / newW);
      std::memcpy(&out[(static_cast<std::size_t>(y) * newW + x) * 4],
                  &bgra[(static_cast<std::size_t>(sy) * w + sx) * 4], 4);
    }
  }
  width = newW;
  height = newH;
  return out;
}

std::vector<std::uint8_t> rotateBgra(const std::vector<std::uint8_t>& bgra, int& width,
                                     int& height, int degrees, bool mirror) {
  const int w = width;
  const int h = height;
  // Brings negative angles into range: -90 becomes 270.
  degrees = ((degrees % 360) + 360) % 360;
  if (degrees != 90 && degrees != 180 && degrees != 270) degrees = 0;
  // A buffer too small for its size comes back unchanged here, where scaleToFitNearest returns an
  // empty one.
  if ((degrees == 0 && !mirror) || w <= 0 || h <= 0 ||
      bgra.size() < static_cast<std::size_t>(w) * h * 4) {
    return bgra;
  }
  const bool swap = degrees == 90 || degrees == 270;
  const int outW = swap ? h : w;
  const int outH = swap ? w : h;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(outW) * outH * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int ox = 0;
      int oy = 0;
      if (degrees == 90) {
        ox = h - 1 - y;
        oy = x;
      } else if (degrees == 180) {
        ox = w - 1 - x;
        oy = h - 1 - y;
      } else if (degrees == 270) {
        ox = y;
        oy = w - 1 - x;
      } else {
        ox = x;
        oy = y;
      }
      // Works on the turned picture, hence outW: in a 3x2 source turned by 90, pixel (0,0) lands
      // at x 1 and is mirrored to 0.
      if (mirror) ox = outW - 1 - ox;
      std::memcpy(&out[(static_cast<std::size_t>(oy) * outW + ox) * 4],
                  &bgra[(static_cast<std::size_t>(y) * w + x) * 4], 4);
    }
  }
  width = outW;
  height = outH;
  return out;
}

}  // namespace halvit
