#pragma once
// The geometry of a picture taken from a file, worked out here and nowhere
// else: the size it is shown at (square pixels, turned upright), the size it
// is scaled to within an encoder's limits, the frame it is padded into with
// black when a side is thinner than the encoders take, where it sits in that
// frame, the size the decoder is asked for, and how an NV12 or BGRA picture
// of any size lies in memory (strides, chroma of odd sides, and the room the
// decoder's scaler writes into). Header-only, so the media module uses the
// same rules as the program.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace halvit::os {

// The smallest side the encoders take; a thinner picture is padded with
// black to it, never stretched.
inline constexpr int kEncoderMinSide = 16;

// The decoder's scaler writes every row in whole vector blocks, past the
// row's last pixel (a row of 2 bytes comes out as 16): rows it writes start
// a multiple of this apart, and as much room follows the last one.
inline constexpr int kScalerRowBytes = 64;

// NV12 sides are even: an odd side gives up its last pixel, and a side of 1
// (or less) becomes 2.
constexpr int nv12Side(int side) { return side < 2 ? 2 : side & ~1; }

constexpr int roundUpTo(int value, int multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// One NV12 picture in one buffer: the luma rows, then rows of interleaved
// U and V, one pair for each 2x2 block (a block cut by an odd side counts).
struct Nv12Layout {
  int width = 0;
  int height = 0;
  int stride = 0;         // bytes from one luma row to the next
  int uvStride = 0;       // bytes from one row of pairs to the next
  int chromaWidth = 0;    // pairs in a row: half the width, rounded up
  int chromaHeight = 0;   // rows of pairs: half the height, rounded up
  std::size_t uvOffset = 0;
  std::size_t bytes = 0;  // the whole buffer
};

// Rows one after the other, as captures and this program's own copies hold
// a picture.
constexpr Nv12Layout packedNv12(int width, int height) {
  Nv12Layout l;
  l.width = width;
  l.height = height;
  l.chromaWidth = (width + 1) / 2;
  l.chromaHeight = (height + 1) / 2;
  l.stride = width;
  l.uvStride = 2 * l.chromaWidth;
  l.uvOffset = static_cast<std::size_t>(l.stride) * static_cast<std::size_t>(height);
  l.bytes = l.uvOffset + static_cast<std::size_t>(l.uvStride) * static_cast<std::size_t>(l.chromaHeight);
  return l;
}

// A picture the decoder's scaler writes: each row padded to whole blocks,
// and a block's room after the last one.
constexpr Nv12Layout scaledNv12(int width, int height) {
  Nv12Layout l = packedNv12(width, height);
  l.stride = l.uvStride = roundUpTo(std::max(width, l.uvStride), kScalerRowBytes);
  l.uvOffset = static_cast<std::size_t>(l.stride) * static_cast<std::size_t>(height);
  l.bytes = l.uvOffset + static_cast<std::size_t>(l.uvStride) * static_cast<std::size_t>(l.chromaHeight) +
            kScalerRowBytes;
  return l;
}

// Whether `bytes` bytes hold an NV12 picture of `width` x `height` laid out
// with these strides and this chroma offset: every luma byte before the
// chroma, every pair (of each 2x2 block, odd sides included) in the buffer.
constexpr bool nv12Fits(int width, int height, int stride, int uvStride, std::size_t uvOffset,
                        std::size_t bytes) {
  if (width < 1 || height < 1 || stride < width) return false;
  const Nv12Layout need = packedNv12(width, height);
  if (uvStride < need.uvStride) return false;
  const std::size_t lumaEnd =
      static_cast<std::size_t>(stride) * static_cast<std::size_t>(height - 1) + static_cast<std::size_t>(width);
  if (lumaEnd > uvOffset || uvOffset > bytes) return false;
  const std::size_t chromaEnd = static_cast<std::size_t>(uvStride) * static_cast<std::size_t>(need.chromaHeight - 1) +
                                static_cast<std::size_t>(need.uvStride);
  return chromaEnd <= bytes - uvOffset;
}

// A BGRA picture the decoder's scaler writes: rows padded to whole blocks,
// and a block's room after the last one.
struct BgraLayout {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::size_t bytes = 0;
};

constexpr BgraLayout scaledBgra(int width, int height) {
  BgraLayout l;
  l.width = width;
  l.height = height;
  l.stride = roundUpTo(width * 4, kScalerRowBytes);
  l.bytes = static_cast<std::size_t>(l.stride) * static_cast<std::size_t>(height) + kScalerRowBytes;
  return l;
}

// The size that shows a picture of w x h stored pixels of shape num:den with
// square pixels: the long way of the pixel is added, never taken away, and
// that side is made even, as the encoder is given it. At most 65536 on a side.
inline void squarePixelSize(int w, int h, int num, int den, int* width, int* height) {
  *width = w;
  *height = h;
  if (num <= 0 || den <= 0 || num == den) return;
  const auto scaled = [](int side, double by) {
    return static_cast<int>(std::min(65536.0, 2 * std::nearbyint(side * by / 2)));
  };
  if (num > den)
    *width = scaled(w, static_cast<double>(num) / den);
  else
    *height = scaled(h, static_cast<double>(den) / num);
}

// What an encoder takes; 0 is no limit.
struct PictureLimits {
  int maxSide = 0;         // on either side
  double maxPixels = 0;    // width x height
  int maxLongSide = 0;     // the longer side, as asked for
  double maxScale = 0;     // a factor the picture is taken to at most (a stream's own adaptation)
  int minSide = kEncoderMinSide;
};

// Every size is upright (turned as the file asks) unless it says otherwise.
struct PictureFit {
  int shownWidth = 0;      // square pixels, before any scaling
  int shownHeight = 0;
  int pictureWidth = 0;    // scaled, one factor for both sides, into the limits (NV12 sides)
  int pictureHeight = 0;
  int frameWidth = 0;      // the picture padded with black to the smallest side
  int frameHeight = 0;
  int left = 0;            // where the picture sits in the frame: even, centred
  int top = 0;
  int decodeWidth = 0;     // the picture as stored, before the turn: what the decoder is asked for
  int decodeHeight = 0;

  bool padded() const { return pictureWidth < frameWidth || pictureHeight < frameHeight; }
};

// Where a picture lies in a frame that was made for another: a file whose
// picture changes size partway keeps the first size's frame, and each later
// size is shown in it keeping its shape.
struct PictureInFrame {
  int width = 0;
  int height = 0;
  int left = 0;
  int top = 0;
};

// A picture of w x h stored pixels of shape num:den, scaled by one factor
// (up or down) to fill as much of a frame of frameWidth x frameHeight square
// pixels as it can, centred. Sides and places are even and at least 2, as
// NV12 wants, and never beyond the frame.
inline PictureInFrame placeInFrame(int storedWidth, int storedHeight, int aspectNum,
                                   int aspectDen, int frameWidth, int frameHeight) {
  PictureInFrame p;
  int w = std::max(1, storedWidth);
  int h = std::max(1, storedHeight);
  squarePixelSize(w, h, aspectNum, aspectDen, &w, &h);
  const double s = std::min(static_cast<double>(frameWidth) / w, static_cast<double>(frameHeight) / h);
  const auto side = [s](int v, int frame) {
    return std::min(frame, std::max(2, static_cast<int>(std::floor(v * s + 1e-6)) & ~1));
  };
  p.width = side(w, frameWidth);
  p.height = side(h, frameHeight);
  p.left = std::max(0, (frameWidth - p.width) / 4 * 2);
  p.top = std::max(0, (frameHeight - p.height) / 4 * 2);
  return p;
}

// The picture of a file's w x h stored pixels of shape num:den, which asks to
// be turned `rotation` degrees clockwise, fitted into `limits` keeping its
// shape. Sides below 1 are taken as 1.
inline PictureFit fitPicture(int storedWidth, int storedHeight, int aspectNum, int aspectDen,
                             int rotation, const PictureLimits& limits = {}) {
  PictureFit f;
  int w = std::max(1, storedWidth);
  int h = std::max(1, storedHeight);
  squarePixelSize(w, h, aspectNum, aspectDen, &w, &h);
  rotation = (rotation % 360 + 360) % 360;
  const bool turned = rotation == 90 || rotation == 270;
  if (turned) std::swap(w, h);
  f.shownWidth = w;
  f.shownHeight = h;
  const double dw = w;
  const double dh = h;
  double s = 1.0;
  if (limits.maxSide > 0) s = std::min({s, limits.maxSide / dw, limits.maxSide / dh});
  if (limits.maxPixels > 0) s = std::min(s, std::sqrt(limits.maxPixels / (dw * dh)));
  if (limits.maxLongSide > 0) s = std::min(s, limits.maxLongSide / std::max(dw, dh));
  if (limits.maxScale > 0) s = std::min(s, limits.maxScale);
  // A side the limit sets exactly stays that side, whatever the last bit of
  // the factor's rounding.
  const auto side = [s](double v) { return nv12Side(static_cast<int>(std::floor(v * s + 1e-6))); };
  f.pictureWidth = side(dw);
  f.pictureHeight = side(dh);
  const int minSide = nv12Side(limits.minSide);
  f.frameWidth = std::max(minSide, f.pictureWidth);
  f.frameHeight = std::max(minSide, f.pictureHeight);
  f.left = (f.frameWidth - f.pictureWidth) / 4 * 2;
  f.top = (f.frameHeight - f.pictureHeight) / 4 * 2;
  f.decodeWidth = turned ? f.pictureHeight : f.pictureWidth;
  f.decodeHeight = turned ? f.pictureWidth : f.pictureHeight;
  return f;
}

}  // namespace halvit::os
