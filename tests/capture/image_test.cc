/*
 * Checks the Base64, thumbnail, picture and icon encoders by decoding their output and looking at
 * size and pixels. Inputs are built in memory with known colours, so the expected values follow
 * from the arguments. JPEG results are compared within a tolerance because the format is lossy,
 * while PNG pictures must match byte for byte. Input that cannot be encoded is expected to give an
 * empty string.
 */
#include "capture/image_encoding.h"

#include <gtest/gtest.h>

#include <cstring>

#include "capture/image_checks.h"

namespace halvit {
namespace {

using testing::base64Decode;
using testing::colourDistance;
using testing::decodeBase64Jpeg;
using testing::decodeBase64Png;
using testing::pixelAt;

// Fills a picture with one colour. Bytes past width * 4 in a row keep the filler 0x5A, so an
// encoder that ignores the stride would show a foreign colour. The stride must be at least width *
// 4, or the writes run into the next row and past the end.
std::vector<uint8_t> solidPicture(int width, int height, int stride, uint8_t b, uint8_t g, uint8_t r,
                                  uint8_t a) {
  std::vector<uint8_t> pixels(static_cast<size_t>(stride) * height, 0x5A);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = pixels.data() + static_cast<size_t>(y) * stride + x * 4;
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = a;
    }
  }
  return pixels;
}

TEST(Base64, MatchesTheStandardVectors) {
  struct Case {
    std::string in;
    std::string out;
  };
  // In the last case the bytes FB FF split into the 6-bit values 62, 63 and 60, which are '+', '/'
  // and '8'.
  const Case cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},  // the last two letters of the alphabet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), c.out)
        << c.in;
  }
  // Every byte value survives a round trip.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(base64Decode(base64Encode(all.data(), all.size())), all);
}

TEST(Thumbnail, SizeFitsTheLongestSideAndNeverGrows) {
  struct Case {
    int width, height, maxSide, outWidth, outHeight;
  };
  // For 1920x1080 with a limit of 256 the factor is 256 / 1920, which takes 1080 to 144. For
  // 1000x1 the height would shrink to 0.1 and is held at 1. A limit of 0 or below means no
  // scaling.
  const Case cases[] = {
      {1920, 1080, 256, 256, 144}, {300, 200, 320, 300, 200}, {1000, 1, 100, 100, 1},
      {1920, 1080, 0, 1920, 1080}, {1080, 1920, 256, 144, 256}, {640, 480, -5, 640, 480},
      {320, 320, 320, 320, 320},
      // The factor 480 / 3837 in double precision times 3837 falls just
      // below 480 and is truncated.
      {3837, 100, 480, 479, 12},
  };
  for (const auto& c : cases) {
    const ThumbnailSize size = thumbnailSize(c.width, c.height, c.maxSide);
    EXPECT_EQ(size.width, c.outWidth) << c.width << "x" << c.height << " max " << c.maxSide;
    EXPECT_EQ(size.height, c.outHeight) << c.width << "x" << c.height << " max " << c.maxSide;
  }
}

TEST(Thumbnail, EncodesAJpegOfTheScaledSize) {
  struct Case {
    int width, height, maxSide, outWidth, outHeight;
  };
  const Case cases[] = {
      {1920, 1080, 256, 256, 144},
      {300, 200, 320, 300, 200},
      {1000, 1, 100, 100, 1},
      {200, 120, 0, 200, 120},
  };
  for (const auto& c : cases) {
    const auto pixels = solidPicture(c.width, c.height, c.width * 4, 40, 120, 200, 255);
    const std::string text =
        encodeJpegBase64(pixels.data(), c.width, c.height, c.width * 4, c.maxSide, 70);
    ASSERT_FALSE(text.empty());
    const os::DecodedImage image = decodeBase64Jpeg(text);
    ASSERT_TRUE(image.ok()) << image.error;
    EXPECT_EQ(image.width, c.outWidth);
    EXPECT_EQ(image.height, c.outHeight);
    // Blue 40, green 120 and red 200 are 0x28, 0x78 and 0xC8, hence 0xFFC87828. The allowance of 6
    // per channel covers JPEG rounding.
    EXPECT_LE(colourDistance(pixelAt(image.bgra, image.width, image.width / 2, image.height / 2),
                             0xFFC87828),
              6);
  }
}

// Captured frames often carry alpha 0; the thumbnail must still show them.
TEST(Thumbnail, TreatsThePictureAsOpaque) {
  // A limit of 0 keeps the full size and 64 shrinks the picture to 64x32, so the result is checked
  // with and without scaling. If alpha 0 were applied to the colours, the picture would come out
  // black.
  for (const int maxSide : {0, 64}) {
    const auto pixels = solidPicture(256, 128, 256 * 4, 200, 60, 30, 0);
    const os::DecodedImage image =
        decodeBase64Jpeg(encodeJpegBase64(pixels.data(), 256, 128, 256 * 4, maxSide, 90));
    ASSERT_TRUE(image.ok()) << image.error;
    // Opposite corners are sampled besides the centre, since scaling may treat the border
    // differently.
    for (const auto& [x, y] : {std::pair{0, 0}, {image.width / 2, image.height / 2},
                               {image.width - 1, image.height - 1}}) {
      EXPECT_LE(colourDistance(pixelAt(image.bgra, image.width, x, y), 0xFF1E3CC8), 6)
          << "maxSide " << maxSide << " at " << x << "," << y;
    }
  }
}

TEST(Thumbnail, HonoursTheStrideAndKeepsLayout) {
  // Left half red, right half blue, with padding bytes that must never show.
  const int width = 128, height = 64, stride = width * 4 + 36;
  // Starts out all red, padding excepted; the loop below then turns the right half blue. Green is
  // 0 in both halves, so it needs no change.
  auto pixels = solidPicture(width, height, stride, 0, 0, 255, 255);
  for (int y = 0; y < height; ++y) {
    for (int x = width / 2; x < width; ++x) {
      uint8_t* p = pixels.data() + static_cast<size_t>(y) * stride + x * 4;
      p[0] = 255;
      p[2] = 0;
    }
  }
  for (const int maxSide : {0, 32}) {
    const os::DecodedImage image =
        decodeBase64Jpeg(encodeJpegBase64(pixels.data(), width, height, stride, maxSide, 90));
    ASSERT_TRUE(image.ok());
    // Samples the middle of each half, away from the colour edge that scaling and JPEG blur. At a
    // width of 32 these are columns 8 and 24, with the edge at 16.
    const int quarter = image.width / 4;
    EXPECT_LE(colourDistance(pixelAt(image.bgra, image.width, quarter, image.height / 2),
                             0xFFFF0000),
              12);
    EXPECT_LE(colourDistance(pixelAt(image.bgra, image.width, 3 * quarter, image.height / 2),
                             0xFF0000FF),
              12);
  }
}

TEST(Thumbnail, QualityIsClampedAndTakesEffect) {
  // Noise, so the quality setting changes the size of the output.
  std::vector<uint8_t> pixels(160 * 90 * 4);
  // A fixed seed gives the same noise on every run. The unsigned product wraps by definition, and
  // the byte is taken from bit 16 upwards because the low bits of such a generator repeat quickly.
  uint32_t seed = 12345;
  for (auto& byte : pixels) {
    seed = seed * 1103515245 + 12345;
    byte = static_cast<uint8_t>(seed >> 16);
  }
  auto encode = [&](int quality) {
    return encodeJpegBase64(pixels.data(), 160, 90, 160 * 4, 0, quality);
  };
  // Equal text shows the clamping: 0 and -20 act as 1, and 150 acts as 100.
  EXPECT_EQ(encode(0), encode(1));
  EXPECT_EQ(encode(-20), encode(1));
  EXPECT_EQ(encode(150), encode(100));
  EXPECT_LT(base64Decode(encode(1)).size(), base64Decode(encode(100)).size());
}

TEST(Thumbnail, RefusesUnusableInput) {
  const auto pixels = solidPicture(8, 8, 32, 1, 2, 3, 255);
  EXPECT_EQ(encodeJpegBase64(nullptr, 8, 8, 32, 0, 70), "");
  EXPECT_EQ(encodeJpegBase64(pixels.data(), 0, 8, 32, 0, 70), "");
  EXPECT_EQ(encodeJpegBase64(pixels.data(), 8, 0, 32, 0, 70), "");
  // Eight pixels of four bytes need 32 bytes per row, so a stride of 31 is one too short.
  EXPECT_EQ(encodeJpegBase64(pixels.data(), 8, 8, 31, 0, 70), "");
}

TEST(ImageEncoding, OnlyKnownMimeTypesEncode) {
  const auto pixels = solidPicture(4, 4, 16, 1, 2, 3, 255);
  const ImageView view{pixels.data(), 4, 4, 16, ImageView::Format::Bgra32};
  EXPECT_FALSE(encodeImageBase64(view, "image/png", nullptr).empty());
  EXPECT_FALSE(encodeImageBase64(view, "image/jpeg", nullptr).empty());
  // The type must match exactly: other case, a trailing blank or an empty name gives no output.
  for (const char* mime : {"image/gif", "IMAGE/PNG", "image/png ", ""}) {
    EXPECT_EQ(encodeImageBase64(view, mime, nullptr), "") << mime;
  }
}

TEST(ImageEncoding, PngRoundTripsExactly) {
  // 24-bit input gains opaque alpha; 32-bit input keeps its alpha.
  const uint8_t bgr[] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  const os::DecodedImage opaque = decodeBase64Png(
      encodeImageBase64({bgr, 2, 2, 6, ImageView::Format::Bgr24}, "image/png", nullptr));
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque.bgra, (std::vector<uint8_t>{10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255,
                                               100, 110, 120, 255}));

  // The first pixel has alpha 0 but still carries colour. An encoder that multiplied alpha into
  // the colours would lose 1, 2, 3 and fail the comparison.
  const std::vector<uint8_t> bgra = {1, 2, 3, 0, 4, 5, 6, 128, 7, 8, 9, 255};
  const os::DecodedImage translucent = decodeBase64Png(
      encodeImageBase64({bgra.data(), 3, 1, 12, ImageView::Format::Bgra32}, "image/png", nullptr));
  ASSERT_TRUE(translucent.ok());
  EXPECT_EQ(translucent.bgra, bgra);
}

IconImage ringIcon() {
  // 16x16: transparent outside, opaque red in the middle 8x8.
  IconImage icon{16, 16, std::vector<uint32_t>(256, 0x00000000)};
  for (int y = 4; y < 12; ++y) {
    for (int x = 4; x < 12; ++x) icon.argb[y * 16 + x] = 0xFFE01010;
  }
  return icon;
}

TEST(Icon, ScalesOntoATransparentSquare) {
  const IconImage icon = ringIcon();
  const os::DecodedImage png = decodeBase64Png(iconToPngBase64(&icon, 32));
  ASSERT_TRUE(png.ok()) << png.error;
  ASSERT_EQ(png.width, 32);
  ASSERT_EQ(png.height, 32);
  // Scaling 16 to 32 doubles positions, so the red square covers about 8 to 23 both ways. The
  // corners lie outside it, and (3, 16) is level with its middle but left of its edge.
  for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}, {3, 16}}) {
    EXPECT_EQ(pixelAt(png.bgra, 32, x, y) >> 24, 0u) << x << "," << y;
  }
  // Deep inside the square no transparent pixel blends in, so full alpha and nearly the exact red
  // are expected.
  const uint32_t centre = pixelAt(png.bgra, 32, 16, 16);
  EXPECT_EQ(centre >> 24, 0xFFu);
  EXPECT_LE(colourDistance(centre, 0xFFE01010), 2);
}

TEST(Icon, NullOrMalformedIconGivesNothing) {
  EXPECT_EQ(iconToPngBase64(nullptr, 32), "");
  IconImage truncated = ringIcon();
  // A 16x16 icon needs 256 pixels. With 100 left, the stated size no longer matches the data and
  // the icon must be refused.
  truncated.argb.resize(100);
  EXPECT_EQ(iconToPngBase64(&truncated, 32), "");
  const IconImage empty;
  EXPECT_EQ(iconToPngBase64(&empty, 32), "");
  const IconImage icon = ringIcon();
  EXPECT_EQ(iconToPngBase64(&icon, 0), "");
}

}  // namespace
}  // namespace halvit
