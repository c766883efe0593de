/*
 * Turns pixel rows into JPEG or PNG bytes in memory, and such bytes back into tight BGRA. Each
 * codec checks its input, arms a setjmp trap on its own stack and then drives the library step by
 * step. A fatal library error long-jumps back to that trap, where the library's state is destroyed
 * and its message becomes the result's error. Calls share no state, so a trap serves just the call
 * that armed it.
 */
#include "os/image_codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace halvit::os {
namespace {

// libjpeg reports fatal errors through error_exit, which must not return:
// jump back to the call that set the trap, keeping the library's message.
struct JpegErrorTrap {
  // Stays the first member: jpegErrorExit casts the library's pointer to this manager back to the
  // whole trap.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpegErrorExit(j_common_ptr info) {
  auto* trap = reinterpret_cast<JpegErrorTrap*>(info->err);
  (*info->err->format_message)(info, trap->message);
  // The message is formatted before the jump because the landing code destroys the library object
  // it is built from.
  std::longjmp(trap->jump, 1);
}

// Warnings would go to stderr by default; a thumbnail has no one to read them.
void jpegSilentMessage(j_common_ptr) {}

void installJpegTrap(JpegErrorTrap& trap) {
  // Fills the whole table with defaults, so the overrides have to come after it.
  jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = jpegErrorExit;
  trap.mgr.output_message = jpegSilentMessage;
  trap.message[0] = '\0';
}

struct PngErrorTrap {
  std::jmp_buf jump;
  char message[256];
};

void pngError(png_structp png, png_const_charp text) {
  auto* trap = static_cast<PngErrorTrap*>(png_get_error_ptr(png));
  // Longer texts are cut to 255 characters and the terminator.
  std::snprintf(trap->message, sizeof trap->message, "%s", text ? text : "png error");
  std::longjmp(trap->jump, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Appends each chunk libpng emits to the vector that was given to png_set_write_fn.
void pngWriteToVector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Empty, as the bytes are already in the vector. Passing null instead would select libpng's
// default flush, which treats the io pointer as a FILE.
void pngFlush(png_structp) {}

struct PngReadCursor {
  const uint8_t* data;
  size_t size;
  size_t offset;
};

void pngReadFromMemory(png_structp png, png_bytep out, png_size_t length) {
  auto* cursor = static_cast<PngReadCursor*>(png_get_io_ptr(png));
  // offset never exceeds size, so this subtraction cannot wrap, while offset + length could. With
  // size 100 and offset 90, a request for 10 passes and one for 11 goes to png_error, which does
  // not return, so the copy is not reached.
  if (length > cursor->size - cursor->offset) {
    png_error(png, "truncated PNG data");
  }
  std::memcpy(out, cursor->data + cursor->offset, length);
  cursor->offset += length;
}

// Pictures beyond this are refused by the decoders rather than allocated.
constexpr int kMaxDecodeSide = 16384;

// stride counts bytes and may include padding: 5 pixels of 3 bytes need 15, so 16 passes and 14
// fails. The product is 64-bit because a large width times 4 can exceed int. A negative stride, as
// for bottom-up rows, is refused.
bool validInput(const uint8_t* pixels, int width, int height, int stride, int bytesPerPixel) {
  return pixels != nullptr && width > 0 && height > 0 && stride >= int64_t{width} * bytesPerPixel;
}

struct JpegJob {
  const uint8_t* pixels;
  int width;
  int height;
  int stride;
  int components;
  J_COLOR_SPACE colorSpace;
  int quality;
};

// Kept apart from its caller so that nothing but the library state lives
// across the error trap.
bool compressJpeg(const JpegJob* job, EncodedImage* result) {
  jpeg_compress_struct info;
  JpegErrorTrap trap;
  installJpegTrap(trap);
  info.err = &trap.mgr;
  unsigned char* buffer = nullptr;
  unsigned long bufferSize = 0;
  if (setjmp(trap.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    result->error = trap.message;
    return false;
  }
  jpeg_create_compress(&info);
  // Given a null buffer and size 0, the library allocates the output with malloc and grows it as
  // needed. Destroying the compressor does not release it, hence the separate free.
  jpeg_mem_dest(&info, &buffer, &bufferSize);
  info.image_width = static_cast<JDIMENSION>(job->width);
  info.image_height = static_cast<JDIMENSION>(job->height);
  info.input_components = job->components;
  info.in_color_space = job->colorSpace;
  // Chooses defaults from in_color_space, so that is set before this call and the quality after
  // it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, job->quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(job->pixels + static_cast<size_t>(info.next_scanline) * job->stride);
    // Advances next_scanline, which is what ends the loop.
    jpeg_write_scanlines(&info, &row, 1);
  }
  // Finishing stores the final address and byte count in buffer and bufferSize, so they are read
  // only afterwards.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  if (buffer && bufferSize > 0) {
    result->bytes.assign(buffer, buffer + bufferSize);
  } else {
    result->error = "encoder produced no data";
  }
  std::free(buffer);
  return result->ok();
}

}  // namespace

EncodedImage encodeJpeg(const uint8_t* pixels, int width, int height, int stride, JpegInput layout,
                        int quality) {
  EncodedImage result;
  const bool bgrx = layout == JpegInput::Bgrx;
  if (!validInput(pixels, width, height, stride, bgrx ? 4 : 3)) {
    result.error = "invalid picture";
    return result;
  }
  const JpegJob job{pixels,
                    width,
                    height,
                    stride,
                    bgrx ? 4 : 3,
                    bgrx ? JCS_EXT_BGRX : JCS_EXT_BGR,
                    quality < 1 ? 1 : (quality > 100 ? 100 : quality)};
  // The returned bool is not needed: result already carries the bytes or the error.
  compressJpeg(&job, &result);
  return result;
}

EncodedImage encodePngBgra(const uint8_t* bgra, int width, int height, int stride) {
  EncodedImage result;
  if (!validInput(bgra, width, height, stride, 4)) {
    result.error = "invalid picture";
    return result;
  }
  PngErrorTrap trap;
  trap.message[0] = '\0';
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &trap, pngError, pngWarning);
  if (!png) {
    result.error = "png_create_write_struct failed";
    return result;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    result.error = "png_create_info_struct failed";
    return result;
  }
  // Collects the output apart from result, so a failure midway returns an error without partial
  // bytes.
  std::vector<uint8_t> out;
  if (setjmp(trap.jump)) {
    png_destroy_write_struct(&png, &info);
    result.error = trap.message;
    return result;
  }
  png_set_write_fn(png, &out, pngWriteToVector, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The file stores RGBA; libpng swaps red and blue in its own row copy, leaving the caller's
  // pixels unchanged.
  png_set_bgr(png);
  for (int y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(bgra + static_cast<size_t>(y) * stride));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  result.bytes = std::move(out);
  if (result.bytes.empty()) result.error = "encoder produced no data";
  return result;
}

DecodedImage decodeJpeg(const uint8_t* data, size_t size) {
  DecodedImage result;
  if (!data || size == 0) {
    result.error = "no data";
    return result;
  }
  jpeg_decompress_struct info;
  JpegErrorTrap trap;
  installJpegTrap(trap);
  info.err = &trap.mgr;
  if (setjmp(trap.jump)) {
    // The jump may come after some rows were decoded, so size and pixels are reset along with the
    // library state.
    jpeg_destroy_decompress(&info);
    result.width = result.height = 0;
    result.bgra.clear();
    result.error = trap.message[0] ? trap.message : "invalid JPEG data";
    return result;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  // With TRUE, a stream holding only tables and no image is a fatal error and lands in the trap.
  jpeg_read_header(&info, TRUE);
  // Checked before the pixel buffer is allocated: at the limit, 16384 x 16384 x 4 bytes is already
  // 1 GiB.
  if (info.image_width == 0 || info.image_height == 0 || info.image_width > kMaxDecodeSide ||
      info.image_height > kMaxDecodeSide) {
    jpeg_destroy_decompress(&info);
    result.error = "unsupported JPEG size";
    return result;
  }
  // Has to sit between reading the header, which picks a default output space, and starting
  // decompression, which fixes it.
  info.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&info);
  const int width = static_cast<int>(info.output_width);
  const int height = static_cast<int>(info.output_height);
  result.bgra.resize(static_cast<size_t>(width) * height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = result.bgra.data() + static_cast<size_t>(info.output_scanline) * width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  result.width = width;
  result.height = height;
  return result;
}

DecodedImage decodePng(const uint8_t* data, size_t size) {
  DecodedImage result;
  // The length is tested first because the signature check reads 8 bytes.
  if (!data || size < 8 || png_sig_cmp(data, 0, 8) != 0) {
    result.error = "not PNG data";
    return result;
  }
  PngErrorTrap trap;
  trap.message[0] = '\0';
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &trap, pngError, pngWarning);
  if (!png) {
    result.error = "png_create_read_struct failed";
    return result;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    result.error = "png_create_info_struct failed";
    return result;
  }
  // Starts at 0, not 8: the check above consumed nothing, and libpng reads the signature again
  // itself.
  PngReadCursor cursor{data, size, 0};
  // Declared before the trap so a jump back never skips its destructor.
  std::vector<png_bytep> rows;
  if (setjmp(trap.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    result.width = result.height = 0;
    result.bgra.clear();
    result.error = trap.message;
    return result;
  }
  png_set_read_fn(png, &cursor, pngReadFromMemory);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (width == 0 || height == 0 || width > kMaxDecodeSide || height > kMaxDecodeSide) {
    // Jumps to the trap above, which does the cleanup and copies this text into the result.
    png_error(png, "unsupported PNG size");
  }
  // Normalise every colour type and depth to 8-bit BGRA.
  png_set_expand(png);
  // Keeps the high byte of each 16-bit channel: 0xABCD becomes 0xAB.
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_bgr(png);
  // Adds opaque alpha only where the picture has none; transparency from a tRNS chunk has already
  // become alpha through png_set_expand.
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Applies the requested transforms to info, so the row size checked next is that of the output
  // rows, not the stored ones.
  png_read_update_info(png, info);
  // Rows are laid out width * 4 bytes apart below, so 100 pixels must give exactly 400 bytes;
  // longer rows would run past the buffer.
  if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4) {
    png_error(png, "unexpected PNG row layout");
  }
  result.bgra.resize(static_cast<size_t>(width) * height * 4);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) {
    // Points into bgra, which therefore must not be resized again until the image is read.
    rows[y] = result.bgra.data() + static_cast<size_t>(y) * width * 4;
  }
  // Takes all rows at once because an interlaced picture is filled in over several passes across
  // its whole height.
  png_read_image(png, rows.data());
  // Reads on to the end chunk, so data cut off after the pixels still fails through the trap.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  result.width = static_cast<int>(width);
  result.height = static_cast<int>(height);
  return result;
}

}  // namespace halvit::os
