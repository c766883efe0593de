#pragma once
// JPEG and PNG still-image codecs (libjpeg-turbo, libpng) over plain pixel
// buffers. Pixels are 8-bit channels in memory order blue, green, red[, alpha];
// alpha is straight (not premultiplied).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvit::os {

// Encoded bytes, or an error text when `bytes` is empty.
struct EncodedImage {
  std::vector<uint8_t> bytes;
  std::string error;
  bool ok() const { return !bytes.empty(); }
};

// A decoded picture as tight BGRA (stride width * 4); `error` set on failure.
struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;
  std::string error;
  bool ok() const { return width > 0 && height > 0 && error.empty(); }
};

// Layout of the rows handed to the JPEG encoder. In Bgrx the fourth byte of
// each pixel is never read, so a picture's alpha cannot change its colours.
enum class JpegInput { Bgr, Bgrx };

// Baseline JPEG; quality is clamped to 1..100.
EncodedImage encodeJpeg(const uint8_t* pixels, int width, int height, int stride, JpegInput layout,
                        int quality);
// RGBA PNG of 32-bit BGRA rows with straight alpha.
EncodedImage encodePngBgra(const uint8_t* bgra, int width, int height, int stride);

// Decoding, mainly for checks of what was encoded. Opaque JPEG pixels get
// alpha 255.
DecodedImage decodeJpeg(const uint8_t* data, size_t size);
DecodedImage decodePng(const uint8_t* data, size_t size);

}  // namespace halvit::os
