#pragma once
// Turning a decoded NV12 picture clockwise by 90, 180 or 270 degrees, for
// files whose container asks for the picture to be shown turned.
#include "os/media_reader.h"

namespace halvit {

// Writes `in` turned clockwise by `degrees` into `out` (tightly packed NV12).
// Other angles copy. False, with `out` untouched, when `in` does not hold the
// even-sided picture its size, strides and plane offset describe.
bool rotateNv12(const os::MediaSample& in, int degrees, os::MediaSample& out);

}  // namespace halvit
