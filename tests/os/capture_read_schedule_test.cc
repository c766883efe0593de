#include "os/capture_read_schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace halvit::os {
namespace {

// A source that changes every `periodUs` read at the same interval by a
// reader that wakes on each change, `lateUs[i % n]` late: the pictures it
// reads (a read sees the newest change at or before it).
int picturesRead(std::int64_t periodUs, const std::int64_t* lateUs, int n, int changes) {
  std::set<std::int64_t> seen;
  std::int64_t next = 0;
  std::int64_t pending = 0;  // the first change not read yet
  for (int i = 0; i < changes && pending < changes; ++i) {
    // The reader wakes at the change it waits for or when allowed, whichever
    // is later, plus its lateness.
    const std::int64_t at = std::max(pending * periodUs, next) + lateUs[i % n];
    const std::int64_t picture = at / periodUs;  // the newest change by then
    seen.insert(picture);
    next = nextCaptureReadUs(next, at, periodUs);
    pending = picture + 1;
  }
  return static_cast<int>(seen.size());
}

TEST(CaptureReadSchedule, LateWakeUpsCostNoPictureOfASourceAtTheCaptureRate) {
  struct Case {
    const char* name;
    std::int64_t late[4];
  } cases[] = {
      {"on time", {1'000, 1'000, 1'000, 1'000}},
      {"one wake-up in four 12 ms late", {1'000, 12'000, 1'000, 1'000}},
      {"lateness growing, then back", {2'000, 8'000, 14'000, 3'000}},
  };
  constexpr std::int64_t kPeriod = 33'333;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int read = picturesRead(kPeriod, c.late, 4, 300);
    // The last change or two may fall after the loop's end.
    EXPECT_GE(read, 298);
  }
}

TEST(CaptureReadSchedule, NeverMoreThanOneReadAnIntervalOverTime) {
  // A reader that could read at any time: over 100 reads, no faster than the
  // interval on average, and never two reads closer than half an interval.
  constexpr std::int64_t kInterval = 20'000;
  std::int64_t next = 0;
  std::int64_t previous = -kInterval;
  std::int64_t first = -1;
  std::int64_t at = 0;
  for (int i = 0; i < 100; ++i) {
    at = std::max(at, next);
    if (i % 10 == 3) at += 9'000;  // now and then late
    if (first < 0) first = at;
    EXPECT_GE(at - previous, kInterval / 2) << i;
    previous = at;
    next = nextCaptureReadUs(next, at, kInterval);
  }
  EXPECT_GE(at - first, 99 * kInterval);
}

TEST(CaptureReadSchedule, TheGridRestartsFromAFirstOrVeryLateRead) {
  struct Case {
    std::int64_t scheduled, readAt, want;
  } cases[] = {
      {0, 5'000'000, 5'040'000},          // the first read
      {100'000, 5'000'000, 5'040'000},    // after a pause
      {5'020'000, 5'020'000, 5'060'000},  // on the grid
      {5'060'000, 5'075'000, 5'100'000},  // a little late: the grid holds
      {5'100'000, 5'125'000, 5'165'000},  // more than half an interval late
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextCaptureReadUs(c.scheduled, c.readAt, 40'000), c.want)
        << c.scheduled << " " << c.readAt;
  }
}

}  // namespace
}  // namespace halvit::os
