/*
 * Checks the PNG and JPEG codecs by encoding small generated pictures and decoding them again. PNG
 * must return the same bytes, alpha included, while for JPEG the two input layouts must agree with
 * each other. Empty, garbage or shortened input must end in a result that is not ok(), with no
 * picture in it.
 */
#include "os/image_codec.h"

#include <gtest/gtest.h>

#include <cstring>

namespace halvit::os {
namespace {

// Rows are packed with no padding, so the stride is width * 4. Blue grows with x and green with y,
// which makes swapped channels or axes show up. At width 37 the last column's blue is 36 * 255 /
// 37 = 248.
std::vector<uint8_t> gradient(int width, int height) {
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = bgra.data() + (static_cast<size_t>(y) * width + x) * 4;
      p[0] = static_cast<uint8_t>(x * 255 / width);
      p[1] = static_cast<uint8_t>(y * 255 / height);
      p[2] = 128;
      p[3] = static_cast<uint8_t>((x + y) & 0xFF);
    }
  }
  return bgra;
}

TEST(ImageCodec, PngKeepsEveryByte) {
  const auto bgra = gradient(37, 23);
  const EncodedImage png = encodePngBgra(bgra.data(), 37, 23, 37 * 4);
  ASSERT_TRUE(png.ok()) << png.error;
  const DecodedImage back = decodePng(png.bytes.data(), png.bytes.size());
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(back.width, 37);
  EXPECT_EQ(back.height, 23);
  // The first pixel has alpha 0 but red 128, so a codec that multiplied colours by alpha would
  // lose the red and fail here.
  EXPECT_EQ(back.bgra, bgra);
}

TEST(ImageCodec, JpegLayoutsGiveTheSamePicture) {
  // The same colours as 24-bit rows and as 32-bit rows whose fourth byte
  // varies: the fourth byte must not matter.
  const auto bgra = gradient(40, 30);
  std::vector<uint8_t> bgr(40 * 30 * 3);
  for (size_t i = 0; i < 40 * 30; ++i) std::memcpy(&bgr[i * 3], &bgra[i * 4], 3);
  const EncodedImage fromBgr = encodeJpeg(bgr.data(), 40, 30, 40 * 3, JpegInput::Bgr, 90);
  const EncodedImage fromBgrx = encodeJpeg(bgra.data(), 40, 30, 40 * 4, JpegInput::Bgrx, 90);
  ASSERT_TRUE(fromBgr.ok());
  EXPECT_EQ(fromBgr.bytes, fromBgrx.bytes);
  const DecodedImage back = decodeJpeg(fromBgr.bytes.data(), fromBgr.bytes.size());
  ASSERT_TRUE(back.ok()) << back.error;
  EXPECT_EQ(back.width, 40);
  EXPECT_EQ(back.height, 30);
  // JPEG stores no alpha, so the decoder has to fill it in as opaque. The source's first alpha is
  // 0, so 255 cannot have been carried over.
  EXPECT_EQ(back.bgra[3], 255);
}

TEST(ImageCodec, RefusesBadInputWithAReason) {
  const uint8_t pixel[4] = {1, 2, 3, 4};
  EXPECT_FALSE(encodeJpeg(nullptr, 1, 1, 4, JpegInput::Bgrx, 50).ok());
  EXPECT_FALSE(encodeJpeg(pixel, 2, 1, 4, JpegInput::Bgrx, 50).ok());  // stride too small
  EXPECT_FALSE(encodePngBgra(pixel, 0, 1, 4).ok());

  const uint8_t garbage[] = "definitely not an image";
  for (const DecodedImage& d : {decodeJpeg(garbage, sizeof garbage), decodePng(garbage, sizeof garbage),
                                decodeJpeg(nullptr, 0), decodePng(nullptr, 0)}) {
    EXPECT_FALSE(d.ok());
    EXPECT_FALSE(d.error.empty());
  }

  // A PNG cut short fails instead of reading past its end.
  const auto bgra = gradient(16, 16);
  const EncodedImage png = encodePngBgra(bgra.data(), 16, 16, 64);
  ASSERT_TRUE(png.ok());
  const DecodedImage cut = decodePng(png.bytes.data(), png.bytes.size() / 2);
  EXPECT_FALSE(cut.ok());
  // The rows decoded before the cut are not handed out as a partial picture.
  EXPECT_TRUE(cut.bgra.empty());
}

}  // namespace
}  // namespace halvit::os
