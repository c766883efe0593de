#pragma once
// When a capture item may read its next picture. Reads keep to a grid of the
// capture interval rather than to the last read: a read that ran late (the
// thread woke late on a busy machine) lets the next one come early enough
// to catch the picture after it, so a source that changes at the capture
// rate loses no picture to one late wake-up, and the long-run rate stays at
// most one read an interval. A read more than half an interval late (or the
// first, or one after a pause) starts the grid afresh from itself.
#include <cstdint>

namespace halvit::os {

// The earliest time of the read after one made at `readAtUs`, given the
// earliest time that read was allowed (`scheduledUs`, 0 before the first).
inline std::int64_t nextCaptureReadUs(std::int64_t scheduledUs, std::int64_t readAtUs,
                                      std::int64_t intervalUs) {
  const bool onGrid = scheduledUs > 0 && readAtUs - scheduledUs <= intervalUs / 2;
  return (onGrid ? scheduledUs : readAtUs) + intervalUs;
}

}  // namespace halvit::os
