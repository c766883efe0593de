/*
 * Turns, pads and rescales NV12 pictures on the CPU, with a tightly packed result wherever it
 * builds a new picture. `frameNv12` chains the first two steps, `rotateNv12` into one buffer and
 * `padNv12` from there into another, and hands back whichever sample ends up holding the frame.
 * `refitNv12` starts from a finished frame and scales its picture into a different layout. The
 * functions check the source with `holdsPicture` before they shape the output. Source and output
 * must be separate samples, since the output is resized and filled while the source is still being
 * read.
 */
#include "media/nv12_rotation.h"

#include <cstring>

#include "libyuv/scale.h"

namespace halvit {

namespace {

// Every byte the rotation or the padding reads lies inside `in.data`.
bool holdsPicture(const os::MediaSample& in) {
  // Chroma is stored once for each 2x2 block, so odd sides would leave a half block that the
  // halved loops below skip.
  if (in.width < 2 || in.height < 2 || (in.width & 1) || (in.height & 1)) return false;
  return os::nv12Fits(in.width, in.height, in.stride, in.uvStride, in.uvOffset, in.data.size());
}

// `out` as a tightly packed NV12 picture of `width` x `height` with the
// timing of `in`; its bytes are the caller's to fill.
void shapeNv12Like(const os::MediaSample& in, int width, int height, os::MediaSample& out) {
  // Resizing may leave an earlier picture's bytes in a reused `out`, so callers have to write the
  // whole buffer. `audioFrames` is reset for the same reason.
  const os::Nv12Layout layout = os::packedNv12(width, height);
  out.stream = in.stream;
  out.kind = in.kind;
  out.timeUs = in.timeUs;
  out.durationUs = in.durationUs;
  out.keyframe = in.keyframe;
  out.width = width;
  out.height = height;
  out.stride = layout.stride;
  out.uvStride = layout.uvStride;
  out.uvOffset = layout.uvOffset;
  out.audioFrames = 0;
  out.data.resize(layout.bytes);
}

// `out` shaped as the frame of `fit`, all black.
void blackFrame(const os::MediaSample& in, const os::PictureFit& fit, os::MediaSample& out) {
  // Luma fills the buffer up to `uvOffset` and chroma the rest, so two fills cover the whole
  // frame, and the callers then write only the picture's own area.
  shapeNv12Like(in, fit.frameWidth, fit.frameHeight, out);
  std::memset(out.data.data(), 16, out.uvOffset);                               // Y 16
  std::memset(out.data.data() + out.uvOffset, 128, out.data.size() - out.uvOffset);  // no colour
}

// Compares only the frame, the picture and its place; the decode sizes may differ, as they no
// longer matter once a frame is built.
bool sameFrame(const os::PictureFit& a, const os::PictureFit& b) {
  return a.frameWidth == b.frameWidth && a.frameHeight == b.frameHeight &&
         a.pictureWidth == b.pictureWidth && a.pictureHeight == b.pictureHeight &&
         a.left == b.left && a.top == b.top;
}

}  // namespace

bool padNv12(const os::MediaSample& in, const os::PictureFit& fit, os::MediaSample& out) {
  // The picture has to lie wholly inside the frame, as the row copies below do no clipping.
  if (!holdsPicture(in) || in.width != fit.pictureWidth || in.height != fit.pictureHeight ||
      fit.left + in.width > fit.frameWidth || fit.top + in.height > fit.frameHeight ||
      fit.left < 0 || fit.top < 0 || (fit.left & 1) || (fit.top & 1))
    return false;
  blackFrame(in, fit, out);
  // Even offsets, so the chroma of each 2x2 block stays with its pixels.
  for (int r = 0; r < in.height; ++r)
    std::memcpy(out.data.data() + static_cast<std::size_t>(fit.top + r) * out.stride + fit.left,
                in.data.data() + static_cast<std::size_t>(r) * in.stride, in.width);
  // A chroma row has half as many samples but two bytes for each, so it is as long as a luma row:
  // `top` is halved and `left` is not. With `left` 8 and `top` 4, chroma starts at byte 8 of row
  // 2.
  std::uint8_t* uv = out.data.data() + out.uvOffset;
  for (int r = 0; r < in.height / 2; ++r)
    std::memcpy(uv + static_cast<std::size_t>(fit.top / 2 + r) * out.uvStride + fit.left,
                in.data.data() + in.uvOffset + static_cast<std::size_t>(r) * in.uvStride,
                in.width);
  return true;
}

const os::MediaSample* frameNv12(const os::MediaSample& in, const os::PictureFit& fit,
                                 int rotation, bool mirror, os::MediaSample& turned,
                                 os::MediaSample& padded) {
  // Checked against the decode size, before any turn; the fit's picture and frame sizes describe
  // the picture after it.
  if (in.width != fit.decodeWidth || in.height != fit.decodeHeight || !holdsPicture(in))
    return nullptr;
  // The result points at one of the caller's samples, so it holds only until that sample is
  // changed or reused.
  const os::MediaSample* picture = &in;
  if (rotation != 0 || mirror) {
    if (!rotateNv12(in, rotation, turned, mirror)) return nullptr;
    picture = &turned;
  }
  // Without padding the turned picture must already be the frame exactly; a turn that swaps the
  // sides of a fit that did not expect it ends here as null.
  if (!fit.padded()) return picture->width == fit.frameWidth && picture->height == fit.frameHeight
                                ? picture
                                : nullptr;
  return padNv12(*picture, fit, padded) ? &padded : nullptr;
}

bool refitNv12(const os::MediaSample& frame, const os::PictureFit& from, const os::PictureFit& to,
               os::MediaSample& out) {
  if (!holdsPicture(frame) || frame.width != from.frameWidth || frame.height != from.frameHeight ||
      from.left + from.pictureWidth > frame.width || from.top + from.pictureHeight > frame.height ||
      (from.left & 1) || (from.top & 1) || (to.left & 1) || (to.top & 1) ||
      to.left + to.pictureWidth > to.frameWidth || to.top + to.pictureHeight > to.frameHeight)
    return false;
  // With equal layouts a plain copy does, sparing the scaling and its loss of detail.
  if (sameFrame(from, to)) {
    out = frame;
    return true;
  }
  blackFrame(frame, to, out);
  // Both planes start at the picture's corner inside the old frame, so the old black borders are
  // not scaled into the new picture.
  const std::uint8_t* y =
      frame.data.data() + static_cast<std::size_t>(from.top) * frame.stride + from.left;
  const std::uint8_t* uv = frame.data.data() + frame.uvOffset +
                           static_cast<std::size_t>(from.top / 2) * frame.uvStride + from.left;
  std::uint8_t* oy = out.data.data() + static_cast<std::size_t>(to.top) * out.stride + to.left;
  std::uint8_t* ouv = out.data.data() + out.uvOffset +
                      static_cast<std::size_t>(to.top / 2) * out.uvStride + to.left;
  // libyuv returns 0 on success.
  return libyuv::NV12Scale(y, frame.stride, uv, frame.uvStride, from.pictureWidth,
                           from.pictureHeight, oy, out.stride, ouv, out.uvStride, to.pictureWidth,
                           to.pictureHeight, libyuv::kFilterBilinear) == 0;
}

bool rotateNv12(const os::MediaSample& in, int degrees, os::MediaSample& out, bool mirror) {
  if (!holdsPicture(in)) return false;
  const int w = in.width;
  const int h = in.height;
  // A quarter turn swaps the sides: 640x480 becomes 480x640.
  const bool swap = degrees == 90 || degrees == 270;
  const int ow = swap ? h : w;
  const int oh = swap ? w : h;
  shapeNv12Like(in, ow, oh, out);
  const std::uint8_t* y = in.data.data();
  const std::uint8_t* uv = in.data.data() + in.uvOffset;
  std::uint8_t* oy = out.data.data();
  std::uint8_t* ouv = out.data.data() + out.uvOffset;
  // Where output (x, y) reads from in a plane of iw x ih.
  const auto source = [degrees](int x, int yy, int iw, int ih, int* sx, int* sy) {
    // Works backwards from the output, so each output pixel is written exactly once. For 90
    // degrees on a 4x2 plane, output (0, 0) reads source (0, 1), the bottom left corner, and
    // output (1, 0) reads (0, 0), the top left.
    switch (degrees) {
      case 90: *sx = yy; *sy = ih - 1 - x; break;
      case 180: *sx = iw - 1 - x; *sy = ih - 1 - yy; break;
      case 270: *sx = iw - 1 - yy; *sy = x; break;
      default: *sx = x; *sy = yy; break;
    }
  };
  for (int r = 0; r < oh; ++r) {
    for (int c = 0; c < ow; ++c) {
      int sx = 0, sy = 0;
      // Mirroring the output column before the lookup makes the flip apply after the turn,
      // whatever the angle.
      source(mirror ? ow - 1 - c : c, r, w, h, &sx, &sy);
      oy[static_cast<std::size_t>(r) * out.stride + c] =
          y[static_cast<std::size_t>(sy) * in.stride + sx];
    }
  }
  for (int r = 0; r < oh / 2; ++r) {
    for (int c = 0; c < ow / 2; ++c) {
      int sx = 0, sy = 0;
      // The same mapping on the half-size plane, counted in UV pairs. Both bytes of a pair move
      // together, hence the factor of 2; moving single bytes would swap U and V wherever a row is
      // reversed.
      source(mirror ? ow / 2 - 1 - c : c, r, w / 2, h / 2, &sx, &sy);
      std::memcpy(ouv + static_cast<std::size_t>(r) * out.uvStride + c * 2,
                  uv + static_cast<std::size_t>(sy) * in.uvStride + sx * 2, 2);
    }
  }
  return true;
}

}  // namespace halvit
