/*
 * Turns raw pixels into base64 JPEG or PNG text. Thumbnails are shrunk first when they exceed the
 * wanted side, and icons are drawn onto a square canvas and read back; both then go through
 * encodeImageBase64, which checks the view, picks the codec by MIME type and passes the bytes to
 * base64Encode. Pixel rows are handled as B, G, R, A bytes throughout. An empty string or vector
 * stands for failure at each stage and is handed on to the caller.
 */
#include "capture/image_encoding.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "libyuv/scale_argb.h"
#include "os/canvas.h"
#include "os/image_codec.h"

namespace halvit {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeBytes(const os::EncodedImage& encoded) {
  if (!encoded.ok()) return {};
  return base64Encode(encoded.bytes.data(), encoded.bytes.size());
}

}  // namespace

void ensureImageRuntime() { os::ensureCanvasRuntime(); }

std::string base64Encode(const uint8_t* data, size_t length) {
  std::string out;
  if (!data || length == 0) return out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  const size_t rest = length - i;
  // One or two bytes are left, padded with zero bits. The single byte 0x4D gives the indices 19
  // and 16, so the text is "TQ==".
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string encodeImageBase64(const ImageView& image, std::string_view mimeType,
                              const ImageEncoderParams* params) {
  const bool bgra = image.format == ImageView::Format::Bgra32;
  // The row size is computed in 64 bits, so a huge width cannot overflow and slip past the check.
  // A negative stride fails here too, so bottom-up pictures are refused.
  if (!image.pixels || image.width < 1 || image.height < 1 ||
      image.stride < int64_t{image.width} * (bgra ? 4 : 3)) {
    return {};
  }
  if (mimeType == "image/jpeg") {
    const int quality = params ? params->quality : ImageEncoderParams{}.quality;
    return encodeBytes(os::encodeJpeg(image.pixels, image.width, image.height, image.stride,
                                      bgra ? os::JpegInput::Bgrx : os::JpegInput::Bgr, quality));
  }
  if (mimeType == "image/png") {
    if (bgra) {
      return encodeBytes(os::encodePngBgra(image.pixels, image.width, image.height, image.stride));
    }
    // The PNG encoder takes four bytes per pixel, so 24-bit rows are widened into a tight buffer
    // with alpha 255, which makes each pixel opaque. The source stride is used only for reading,
    // as its rows may be padded.
    std::vector<uint8_t> expanded(static_cast<size_t>(image.width) * image.height * 4);
    for (int y = 0; y < image.height; ++y) {
      const uint8_t* in = image.pixels + static_cast<size_t>(y) * image.stride;
      uint8_t* out = expanded.data() + static_cast<size_t>(y) * image.width * 4;
      for (int x = 0; x < image.width; ++x) {
        out[4 * x + 0] = in[3 * x + 0];
        out[4 * x + 1] = in[3 * x + 1];
        out[4 * x + 2] = in[3 * x + 2];
        out[4 * x + 3] = 255;
      }
    }
    return encodeBytes(
        os::encodePngBgra(expanded.data(), image.width, image.height, image.width * 4));
  }
  return {};
}

ThumbnailSize thumbnailSize(int width, int height, int maxSide) {
  if (width < 1 || height < 1) return {};
  const int longest = std::max(width, height);
  if (maxSide <= 0 || longest <= maxSide) return {width, height};
  // One scale factor in double precision for both sides, each side truncated
  // and at least 1; the longest side can come out a pixel short of maxSide.
  const double scale = static_cast<double>(maxSide) / longest;
  // A 1024x2 picture with maxSide 256 has scale 0.25: the width becomes 256, while the height of
  // 0.5 truncates to 0 and is raised to 1.
  const auto scaled = [&](int side) { return std::max(1, static_cast<int>(side * scale)); };
  return {scaled(width), scaled(height)};
}

std::string encodeJpegBase64(const uint8_t* bgra, int width, int height, int stride, int maxSide,
                             int quality) {
  if (!bgra || width < 1 || height < 1 || stride < int64_t{width} * 4) return {};
  const ThumbnailSize target = thumbnailSize(width, height, maxSide);
  ImageEncoderParams params;
  params.quality = std::clamp(quality, 1, 100);
  if (target.width == width && target.height == height) {
    // Encoded straight from the caller's rows; the JPEG path never reads alpha.
    return encodeImageBase64({bgra, width, height, stride, ImageView::Format::Bgra32},
                             "image/jpeg", &params);
  }
  // Only the smaller picture is materialised. The box filter averages every
  // source pixel, so fine detail does not alias in small thumbnails.
  std::vector<uint8_t> scaled(static_cast<size_t>(target.width) * target.height * 4);
  // libyuv's ARGB is B, G, R, A in memory, so the rows need no reordering. A non-zero return means
  // that the scaling failed.
  if (libyuv::ARGBScale(bgra, stride, width, height, scaled.data(), target.width * 4,
                        target.width, target.height, libyuv::kFilterBox) != 0) {
    return {};
  }
  return encodeImageBase64(
      {scaled.data(), target.width, target.height, target.width * 4, ImageView::Format::Bgra32},
      "image/jpeg", &params);
}

std::string iconToPngBase64(const IconImage* icon, int size) {
  // The loop and drawImage below rely on exactly width * height pixels, so an icon with too few or
  // too many is refused.
  if (!icon || icon->width < 1 || icon->height < 1 ||
      icon->argb.size() != static_cast<size_t>(icon->width) * icon->height) {
    return {};
  }
  ensureImageRuntime();
  auto canvas = os::Canvas::create(size, size);
  if (!canvas) return {};
  std::vector<uint8_t> pixels(icon->argb.size() * 4);
  for (size_t i = 0; i < icon->argb.size(); ++i) {
    const uint32_t p = icon->argb[i];
    // Shifts give B, G, R, A order on any byte order: 0x80FF2010 becomes 10 20 FF 80.
    pixels[4 * i + 0] = p & 0xFF;
    pixels[4 * i + 1] = (p >> 8) & 0xFF;
    pixels[4 * i + 2] = (p >> 16) & 0xFF;
    pixels[4 * i + 3] = (p >> 24) & 0xFF;
  }
  canvas->drawImage(pixels.data(), icon->width, icon->height, icon->width * 4,
                    {0, 0, static_cast<double>(size), static_cast<double>(size)});
  // The whole canvas is read back. A size below 1 gives an empty result here even if a canvas was
  // made.
  const std::vector<uint8_t> out = bitmapToBgra(*canvas, size, size);
  if (out.empty()) return {};
  return encodeImageBase64({out.data(), size, size, size * 4, ImageView::Format::Bgra32},
                           "image/png", nullptr);
}

std::vector<uint8_t> bitmapToBgra(const os::Canvas& bitmap, int width, int height) {
  if (width < 1 || height < 1 || width > bitmap.width() || height > bitmap.height()) return {};
  std::vector<uint8_t> all = bitmap.readBgra();
  if (all.empty()) return {};
  // Only an exact match can return the canvas buffer as it is. Otherwise each row is copied by
  // itself, because canvas rows are longer than the wanted ones or there are more of them.
  if (width == bitmap.width() && height == bitmap.height()) return all;
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    std::memcpy(out.data() + static_cast<size_t>(y) * width * 4,
                all.data() + static_cast<size_t>(y) * bitmap.width() * 4,
                static_cast<size_t>(width) * 4);
  }
  return out;
}

}  // namespace halvit
