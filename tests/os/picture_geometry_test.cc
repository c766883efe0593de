// A picture's geometry for every small size, each quarter turn, pixels of
// other shapes and extreme shapes within each encoder's limits: an even
// frame of at least 16 a side holding the picture centred on even rows and
// columns, the picture the shown shape scaled by one factor, and the decoder
// asked for it as stored. And NV12 layouts of any size hold what they say.
#include "os/picture_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace halvit::os {
namespace {

struct Shape {
  int num, den;
};

// What is wrong with `f` for a picture of w x h stored pixels of shape
// num:den, turned `rotation`, within `limits`; empty when it is right.
std::string fitProblem(const PictureFit& f, int w, int h, Shape shape, int rotation,
                       const PictureLimits& limits) {
  double sw = w;
  double sh = h;
  if (shape.num > shape.den) sw = w * double(shape.num) / shape.den;
  if (shape.num < shape.den) sh = h * double(shape.den) / shape.num;
  const bool turned = rotation == 90 || rotation == 270;
  if (turned) std::swap(sw, sh);
  if (std::abs(f.shownWidth - sw) > 1 || std::abs(f.shownHeight - sh) > 1) return "shown size";
  double s = 1.0;
  const double shownW = f.shownWidth;
  const double shownH = f.shownHeight;
  if (limits.maxSide > 0) s = std::min(s, limits.maxSide / std::max(shownW, shownH));
  if (limits.maxPixels > 0) s = std::min(s, std::sqrt(limits.maxPixels / (shownW * shownH)));
  if (limits.maxLongSide > 0) s = std::min(s, limits.maxLongSide / std::max(shownW, shownH));
  const auto kept = [s](double shown, int side) {
    const double want = shown * s;
    return want < 2 ? side == 2 : side % 2 == 0 && side <= want + 1e-6 && want - side < 2;
  };
  if (!kept(shownW, f.pictureWidth) || !kept(shownH, f.pictureHeight)) return "picture's shape";
  if (f.frameWidth != std::max(16, f.pictureWidth) || f.frameHeight != std::max(16, f.pictureHeight))
    return "frame";
  if ((f.left & 1) || (f.top & 1) || std::abs(2 * f.left + f.pictureWidth - f.frameWidth) > 2 ||
      std::abs(2 * f.top + f.pictureHeight - f.frameHeight) > 2)
    return "place";
  if (f.padded() != (f.pictureWidth < 16 || f.pictureHeight < 16)) return "padded";
  const int dw = turned ? f.pictureHeight : f.pictureWidth;
  const int dh = turned ? f.pictureWidth : f.pictureHeight;
  if (f.decodeWidth != dw || f.decodeHeight != dh) return "decode size";
  return {};
}

PictureLimits limits(int maxSide, double maxPixels, int maxLongSide = 0) {
  PictureLimits l;
  l.maxSide = maxSide;
  l.maxPixels = maxPixels;
  l.maxLongSide = maxLongSide;
  return l;
}

TEST(PictureGeometry, EveryFitIsThePictureCentredInAnEvenFrame) {
  const std::vector<PictureLimits> everyLimit = {
      {}, limits(4096, 3840.0 * 2160), limits(8192, 7680.0 * 4320), limits(4096, 3840.0 * 2160, 24)};
  std::vector<std::pair<int, int>> sizes;
  for (int w = 1; w <= 33; ++w)
    for (int h = 1; h <= 33; ++h) sizes.emplace_back(w, h);
  for (const auto& extreme : std::vector<std::pair<int, int>>{
           {4095, 1}, {4096, 2}, {4097, 3}, {4097, 4097}, {6000, 12}, {12, 6000}, {8193, 5},
           {20000, 1}, {1, 20000}, {30000, 2}, {7680, 4320}, {8192, 4320}})
    sizes.push_back(extreme);
  int wrong = 0;
  for (const auto& [w, h] : sizes)
    for (const Shape shape : {Shape{1, 1}, Shape{64, 45}, Shape{8, 9}})
      for (const int rotation : {0, 90, 180, 270})
        for (const PictureLimits& l : everyLimit) {
          const std::string problem =
              fitProblem(fitPicture(w, h, shape.num, shape.den, rotation, l), w, h, shape,
                         rotation, l);
          EXPECT_EQ(problem, "") << w << "x" << h << " " << shape.num << ":" << shape.den << " turned "
                                 << rotation << " within " << l.maxSide << "/" << l.maxLongSide;
          if (!problem.empty() && ++wrong == 10) FAIL() << "and more";
        }
}

// The cases a tester saw, as numbers.
TEST(PictureGeometry, AThinPictureIsScaledOnBothSidesThenPadded) {
  const PictureFit h264 = fitPicture(6000, 12, 1, 1, 0, limits(4096, 3840.0 * 2160));
  EXPECT_EQ(h264.pictureWidth, 4096);
  EXPECT_EQ(h264.pictureHeight, 8);
  EXPECT_EQ(h264.frameHeight, 16);
  EXPECT_EQ(h264.top, 4);
  const PictureFit turned = fitPicture(12, 6000, 1, 1, 90, limits(4096, 3840.0 * 2160));
  EXPECT_EQ(turned.pictureWidth, 4096);
  EXPECT_EQ(turned.pictureHeight, 8);
  EXPECT_EQ(turned.decodeWidth, 8);
  EXPECT_EQ(turned.decodeHeight, 4096);
  const PictureFit narrow = fitPicture(3, 81, 1, 1, 0);
  EXPECT_EQ(narrow.pictureWidth, 2);
  EXPECT_EQ(narrow.pictureHeight, 80);
  EXPECT_EQ(narrow.frameWidth, 16);
  EXPECT_EQ(narrow.left, 6);
}

// Every luma byte and every chroma pair of each 2x2 block (cut ones
// included) lies in the buffer; a byte less, or a stride short of its row,
// does not hold the picture. The scaler's layout keeps room for the whole
// 16-byte blocks it writes on every row.
TEST(PictureGeometry, LayoutsHoldEveryPlaneOfEverySize) {
  for (int w = 1; w <= 33; ++w)
    for (int h = 1; h <= 33; ++h) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
      const Nv12Layout packed = packedNv12(w, h);
      const std::size_t pairs = static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2);
      EXPECT_EQ(packed.bytes, static_cast<std::size_t>(w) * h + 2 * pairs);
      EXPECT_TRUE(nv12Fits(w, h, packed.stride, packed.uvStride, packed.uvOffset, packed.bytes));
      EXPECT_FALSE(nv12Fits(w, h, packed.stride, packed.uvStride, packed.uvOffset, packed.bytes - 1));
      EXPECT_FALSE(nv12Fits(w, h, packed.stride - 1, packed.uvStride, packed.uvOffset, packed.bytes));
      EXPECT_FALSE(nv12Fits(w, h, packed.stride, packed.uvStride - 1, packed.uvOffset, packed.bytes));
      EXPECT_FALSE(nv12Fits(w, h, packed.stride, packed.uvStride, packed.uvOffset - 1, packed.bytes));
      const Nv12Layout scaled = scaledNv12(w, h);
      EXPECT_GE(scaled.stride, (w + 15) / 16 * 16);
      EXPECT_GE(scaled.uvStride, (packed.uvStride + 15) / 16 * 16);
      EXPECT_GE(scaled.uvOffset, static_cast<std::size_t>(scaled.stride) * h);
      EXPECT_GE(scaled.bytes, scaled.uvOffset + static_cast<std::size_t>(scaled.uvStride) * packed.chromaHeight);
      EXPECT_TRUE(nv12Fits(w, h, scaled.stride, scaled.uvStride, scaled.uvOffset, scaled.bytes));
      const BgraLayout bgra = scaledBgra(w, h);
      EXPECT_GE(bgra.stride, (w + 15) / 16 * 64);
      EXPECT_GE(bgra.bytes, static_cast<std::size_t>(bgra.stride) * h);
    }
  EXPECT_FALSE(nv12Fits(0, 2, 2, 2, 4, 6));
  EXPECT_FALSE(nv12Fits(2, 2, 2, 2, std::size_t{1} << 40, 6));
}

}  // namespace
}  // namespace halvit::os
