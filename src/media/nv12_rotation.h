#pragma once
// Turning a decoded NV12 picture clockwise by 90, 180 or 270 degrees, for
// files whose container asks for the picture to be shown turned.
#include "os/media_reader.h"

namespace halvit {

// Writes `in` turned clockwise by `degrees` into `out` (tightly packed NV12),
// then mirrored left to right when `mirror` is set. Other angles copy. False,
// with `out` untouched, when `in` does not hold the even-sided picture its
// size, strides and plane offset describe.
bool rotateNv12(const os::MediaSample& in, int degrees, os::MediaSample& out, bool mirror = false);

// Writes `in` into the middle of a black `width` x `height` picture (even
// sides, each at least the input's) in `out`, tightly packed: a picture
// thinner than an encoder takes keeps its shape. False, with `out`
// untouched, when `in` does not hold its picture or does not fit.
bool padNv12(const os::MediaSample& in, int width, int height, os::MediaSample& out);

}  // namespace halvit
