// The frame rate a software encoder budgets each frame by, and the meter of
// the rate frames are offered at.
#include "encode/offered_frame_rate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvit {
namespace {

TEST(OfferedFrameRate, TheEncoderIsToldTheOfferedRateWhenTheLibraryMeasuresLess) {
  struct Case {
    double measured, offered, max, told;
  };
  const Case cases[] = {
      // The library's measure falls behind the frames offered: the offered rate.
      {2, 30, 60, 30},
      {12.5, 30, 60, 30},
      {29, 30, 0, 30},
      // The stream's ceiling holds the offered rate, not the library's measure.
      {2, 30, 15, 15},
      {20, 30, 15, 20},
      // Fewer offered than the library saw: its measure.
      {30, 25, 60, 30},
      // Nothing offered measured yet: frames are taken to come at the ceiling.
      {2, 0, 60, 60},
      {2, 0, 15, 15},
      {60, 0, 30, 60},
      {5, 0, 0, 5},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(budgetFrameRate(c.measured, c.offered, c.max), c.told)
        << c.measured << " measured, " << c.offered << " offered, max " << c.max;
  }
}

TEST(OfferedFrameRate, MetersTheLastSecondOfACount) {
  struct Sample {
    std::int64_t ms, count;
  };
  struct Case {
    std::string what;
    std::vector<Sample> samples;
    double fps;
  };
  const Case cases[] = {
      {"nothing yet", {}, 0},
      {"one sample", {{0, 5}}, 0},
      {"under a fifth of a second", {{0, 0}, {150, 5}}, 0},
      {"30 a second sampled every frame",
       {{0, 0}, {100, 3}, {200, 6}, {300, 9}, {400, 12}, {500, 15}},
       30},
      // Sampled only at the frames coded, a third of them.
      {"30 a second sampled every third frame", {{0, 0}, {100, 3}, {200, 6}, {300, 9}}, 30},
      // Older than half a second leaves the window: a capture that speeds up
      // or slows down is followed at once.
      {"60 then 10 a second",
       {{0, 0}, {250, 15}, {500, 30}, {750, 32}, {1000, 35}, {1250, 37}, {1500, 40}},
       10},
      {"6 then 30 a second",
       {{0, 0}, {500, 3}, {1000, 6}, {1100, 9}, {1200, 12}, {1300, 15}, {1400, 18},
        {1500, 21}},
       30},
      // A new source counts from 0 again.
      {"a count that went back", {{0, 100}, {500, 130}, {600, 2}, {900, 11}}, 30},
      {"a clock that went back", {{5000, 0}, {5500, 30}, {100, 31}, {400, 40}}, 30},
  };
  for (const Case& c : cases) {
    OfferedFrameRate meter;
    for (const Sample& s : c.samples) meter.sample({s.count, s.ms});
    EXPECT_DOUBLE_EQ(meter.fps(), c.fps) << c.what;
  }
}

}  // namespace
}  // namespace halvit
