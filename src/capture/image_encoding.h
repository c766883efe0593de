#pragma once
// Pixels to text the UI can show: JPEG thumbnails and PNG icons as base64.
// Every function is stateless apart from the one-time runtime start and may
// run on any thread at once; failures are reported by an empty result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvit {

namespace os {
class Canvas;
}

// Loads the font and image runtime once per process; other threads wait for
// the first. Every drawing function calls it first.
void ensureImageRuntime();

// Standard alphabet, "=" padding, no line breaks.
std::string base64Encode(const uint8_t* data, size_t length);

// Pixels handed to an encoder: 24-bit BGR or 32-bit BGRA (straight alpha),
// rows top to bottom, `stride` bytes apart.
struct ImageView {
  enum class Format { Bgr24, Bgra32 };
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  Format format = Format::Bgra32;
};

struct ImageEncoderParams {
  int quality = 75;  // JPEG only
};

// The picture encoded as `mimeType` ("image/jpeg" or "image/png", exactly),
// as base64; empty for any other type or on failure. JPEG has no alpha: the
// fourth byte of Bgra32 pixels is ignored.
std::string encodeImageBase64(const ImageView& image, std::string_view mimeType,
                              const ImageEncoderParams* params);

// A JPEG thumbnail: the picture made smaller to fit `maxSide` (aspect kept,
// never enlarged; `maxSide` <= 0 keeps the size) at `quality` (clamped to
// 1..100). The picture is taken as opaque whatever its alpha bytes hold:
// captured frames often carry alpha 0.
std::string encodeJpegBase64(const uint8_t* bgra, int width, int height, int stride, int maxSide,
                             int quality);

// Size of the thumbnail `encodeJpegBase64` makes of a width x height picture.
struct ThumbnailSize {
  int width = 0;
  int height = 0;
};
ThumbnailSize thumbnailSize(int width, int height, int maxSide);

// A window icon as the window system hands it out: 0xAARRGGBB per pixel,
// straight alpha, rows top to bottom.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;
};

// The icon scaled onto a transparent size x size square, as base64 PNG;
// empty for a null or malformed icon.
std::string iconToPngBase64(const IconImage* icon, int size);

// The top-left width x height pixels of the canvas as tight BGRA; empty when
// the canvas is smaller than that.
std::vector<uint8_t> bitmapToBgra(const os::Canvas& bitmap, int width, int height);

}  // namespace halvit
