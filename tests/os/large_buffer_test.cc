/*
 * Checks that vectors using the large-buffer allocator start zeroed, keep what is written and,
 * from 2 MiB up, begin on a 2 MiB boundary.
 */
#include "os/large_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace halvit::os {
namespace {

TEST(LargeBuffer, SmallAndLargeBlocksHoldTheirData) {
  // Below, at and above the 2 MiB step, and an odd size past it.
  for (std::size_t count : {std::size_t{1}, std::size_t{1} << 19, std::size_t{1} << 20,
                            (std::size_t{3} << 20) + 7}) {
    LargeVector<std::int16_t> samples(count);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](std::int16_t v) { return v == 0; }))
        << count;
    std::iota(samples.begin(), samples.end(), std::int16_t{0});
    // The 16-bit counter wraps, so the expected value is cut the same way: for 1 << 20 samples,
    // 0xFFFFF becomes -1.
    EXPECT_EQ(samples.back(), static_cast<std::int16_t>(count - 1)) << count;
    if (count * sizeof(std::int16_t) >= (std::size_t{2} << 20)) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(samples.data()) % (std::size_t{2} << 20), 0u)
          << count;
    }
  }
  // A quarter of the address range times 8 bytes per double overflows size_t.
  EXPECT_THROW(LargeBufferAllocator<double>().allocate(static_cast<std::size_t>(-1) / 4),
               std::bad_array_new_length);
}

}  // namespace
}  // namespace halvit::os
