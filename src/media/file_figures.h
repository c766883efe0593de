#pragma once
// Arithmetic on times and rates read from a file. They are file data: any
// int64 can arrive (INT64_MIN included, when the demuxer's own rescale
// overflows), so every step saturates at the ends of its type instead of
// wrapping.
#include <cstdint>

namespace halvit {

// Microseconds to 100-ns units.
std::int64_t microsecondsToHns(std::int64_t us);
// a - b.
std::int64_t saturatingSub(std::int64_t a, std::int64_t b);
// A kbit/s figure for the probe and the logs: 0 to INT_MAX (NaN is 0).
int kbpsFigure(double kbps);

// The size that shows a picture of w x h stored pixels of shape num:den with
// square pixels: the long way of the pixel is added, never taken away, and
// that side is made even. At most 65536 on a side.
void squarePixelSize(int w, int h, int num, int den, int* width, int* height);

}  // namespace halvit
