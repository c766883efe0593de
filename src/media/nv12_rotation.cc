#include "media/nv12_rotation.h"

#include <cstring>

namespace halvit {

namespace {

// Every byte the rotation reads lies inside `in.data`.
bool holdsPicture(const os::MediaSample& in) {
  if (in.width < 2 || in.height < 2 || (in.width & 1) || (in.height & 1)) return false;
  if (in.stride < in.width || in.uvStride < in.width) return false;
  const auto w = static_cast<std::size_t>(in.width);
  const auto h = static_cast<std::size_t>(in.height);
  const std::size_t yEnd = static_cast<std::size_t>(in.stride) * (h - 1) + w;
  if (yEnd > in.data.size() || in.uvOffset > in.data.size()) return false;
  const std::size_t uvSize = static_cast<std::size_t>(in.uvStride) * (h / 2 - 1) + w;
  return uvSize <= in.data.size() - in.uvOffset;
}

// `out` as a tightly packed NV12 picture of `width` x `height` with the
// timing of `in`; its bytes are the caller's to fill.
void shapeNv12Like(const os::MediaSample& in, int width, int height, os::MediaSample& out) {
  out.stream = in.stream;
  out.kind = in.kind;
  out.timeUs = in.timeUs;
  out.durationUs = in.durationUs;
  out.keyframe = in.keyframe;
  out.width = width;
  out.height = height;
  out.stride = width;
  out.uvStride = width;
  out.uvOffset = static_cast<std::size_t>(width) * height;
  out.audioFrames = 0;
}

}  // namespace

bool padNv12(const os::MediaSample& in, int width, int height, os::MediaSample& out) {
  if (!holdsPicture(in) || (width & 1) || (height & 1) || width < in.width ||
      height < in.height)
    return false;
  shapeNv12Like(in, width, height, out);
  out.data.assign(out.uvOffset, 16);          // black: Y 16
  out.data.resize(out.uvOffset + out.uvOffset / 2, 128);  // no colour
  // Even offsets, so the chroma of each 2x2 block stays with its pixels.
  const int left = (width - in.width) / 4 * 2;
  const int top = (height - in.height) / 4 * 2;
  for (int r = 0; r < in.height; ++r)
    std::memcpy(out.data.data() + static_cast<std::size_t>(top + r) * width + left,
                in.data.data() + static_cast<std::size_t>(r) * in.stride, in.width);
  std::uint8_t* uv = out.data.data() + out.uvOffset;
  for (int r = 0; r < in.height / 2; ++r)
    std::memcpy(uv + static_cast<std::size_t>(top / 2 + r) * width + left,
                in.data.data() + in.uvOffset + static_cast<std::size_t>(r) * in.uvStride,
                in.width);
  return true;
}

bool rotateNv12(const os::MediaSample& in, int degrees, os::MediaSample& out, bool mirror) {
  if (!holdsPicture(in)) return false;
  const int w = in.width;
  const int h = in.height;
  const bool swap = degrees == 90 || degrees == 270;
  const int ow = swap ? h : w;
  const int oh = swap ? w : h;
  shapeNv12Like(in, ow, oh, out);
  out.data.resize(out.uvOffset + out.uvOffset / 2);
  const std::uint8_t* y = in.data.data();
  const std::uint8_t* uv = in.data.data() + in.uvOffset;
  std::uint8_t* oy = out.data.data();
  std::uint8_t* ouv = out.data.data() + out.uvOffset;
  // Where output (x, y) reads from in a plane of iw x ih.
  const auto source = [degrees](int x, int yy, int iw, int ih, int* sx, int* sy) {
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
      source(mirror ? ow - 1 - c : c, r, w, h, &sx, &sy);
      oy[static_cast<std::size_t>(r) * ow + c] = y[static_cast<std::size_t>(sy) * in.stride + sx];
    }
  }
  for (int r = 0; r < oh / 2; ++r) {
    for (int c = 0; c < ow / 2; ++c) {
      int sx = 0, sy = 0;
      source(mirror ? ow / 2 - 1 - c : c, r, w / 2, h / 2, &sx, &sy);
      std::memcpy(ouv + static_cast<std::size_t>(r) * ow + c * 2,
                  uv + static_cast<std::size_t>(sy) * in.uvStride + sx * 2, 2);
    }
  }
  return true;
}

}  // namespace halvit
