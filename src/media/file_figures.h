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

}  // namespace halvit
