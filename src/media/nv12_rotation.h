#pragma once
// Shaping decoded NV12 pictures for an encoder: turned clockwise by 90, 180
// or 270 degrees (and mirrored) for files that ask for it, padded with black
// into a frame when a side is thinner than the encoders take, and refitted
// into another output's frame. Every size and place comes from a
// `os::PictureFit` (os/picture_geometry.h).
#include "os/media_reader.h"
#include "os/picture_geometry.h"

namespace halvit {

// Writes `in` turned clockwise by `degrees` into `out` (tightly packed NV12),
// then mirrored left to right when `mirror` is set. Other angles copy. False,
// with `out` untouched, when `in` does not hold the even-sided picture its
// size, strides and plane offset describe.
bool rotateNv12(const os::MediaSample& in, int degrees, os::MediaSample& out, bool mirror = false);

// Writes `in`, a picture of the fit's picture size, into its place in a
// black frame of the fit's frame size in `out`, tightly packed. False, with
// `out` untouched, when `in` does not hold a picture of that size.
bool padNv12(const os::MediaSample& in, const os::PictureFit& fit, os::MediaSample& out);

// A decoded picture as the encoder takes it: `in`, of the fit's decode size,
// turned and mirrored as the file asks (into `turned`), then padded into the
// fit's frame (into `padded`). The sample that holds the frame (`in` itself
// when nothing changes), or null when `in` does not hold a picture of the
// decode size.
const os::MediaSample* frameNv12(const os::MediaSample& in, const os::PictureFit& fit,
                                 int rotation, bool mirror, os::MediaSample& turned,
                                 os::MediaSample& padded);

// The picture of `frame`, a frame laid out as `from` says, scaled to the
// picture of `to` and placed in a black frame of its size in `out` (tightly
// packed): one decode, a second output of another size, the same shape.
// False, with `out` untouched, when `frame` does not hold `from`'s frame.
bool refitNv12(const os::MediaSample& frame, const os::PictureFit& from, const os::PictureFit& to,
               os::MediaSample& out);

}  // namespace halvit
