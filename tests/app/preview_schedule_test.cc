// The rates of the preview/statistics loop, on a simulated clock of 25 ms
// ticks: pictures per stream and over all streams, the once-a-second
// statistics pass, retries of streams without a picture and forgotten ids.
#include "app/preview_schedule.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace halvit {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kTick = 25 * kMs;
// A steady clock never reads 0 once the machine runs.
constexpr std::int64_t kStart = 5'000 * kMs;

TEST(PreviewSchedule, IntervalFallsAsStreamsGrow) {
  const std::vector<std::pair<std::size_t, int>> cases = {
      {0, 0},     {1, 125},   {2, 125},   {3, 125},   {4, 125},   {5, 125},  {6, 125},
      {7, 125},   {8, 133},   {9, 150},   {10, 166},  {12, 200},  {20, 333}, {30, 500},
      {60, 1000}, {120, 2000}};
  for (const auto& [streams, interval] : cases)
    EXPECT_EQ(streamPreviewIntervalMs(streams), interval) << streams << " streams";
}

struct TickRecord {
  std::map<std::string, std::vector<std::int64_t>> pictures;  // per stream
  std::vector<std::int64_t> statsPasses;
};

// `streams` live streams with a picture always ready, for `ticks` ticks.
TickRecord runTicks(std::size_t streams, int ticks) {
  PreviewSchedule schedule;
  TickRecord run;
  for (int t = 0; t < ticks; ++t) {
    const std::int64_t now = kStart + t * kTick;
    if (schedule.takeStatsPass(now, streams)) run.statsPasses.push_back(now);
    for (std::size_t s = 0; s < streams; ++s) {
      const std::string id = "stream-" + std::to_string(s);
      if (!schedule.previewDue(id, now, streams)) continue;
      schedule.previewTaken(id, now);
      run.pictures[id].push_back(now);
    }
  }
  return run;
}

TEST(PreviewSchedule, OneToEightStreamsGetAtMostEightPicturesASecondEach) {
  const int seconds = 10;
  const int ticks = seconds * 40;
  for (std::size_t streams = 1; streams <= 8; ++streams) {
    SCOPED_TRACE(std::to_string(streams) + " streams");
    const TickRecord run = runTicks(streams, ticks);
    ASSERT_EQ(run.pictures.size(), streams);
    const std::int64_t interval = streamPreviewIntervalMs(streams) * kMs;
    // The first due tick at or after the interval: 125 ms stays 125, 133 ms
    // waits for the 150 ms tick.
    const std::int64_t gap = (interval + kTick - 1) / kTick * kTick;
    for (const auto& [id, times] : run.pictures) {
      EXPECT_EQ(times.front(), kStart) << "a new stream's first picture comes at once";
      for (std::size_t i = 1; i < times.size(); ++i) ASSERT_EQ(times[i] - times[i - 1], gap) << id;
      EXPECT_LE(times.size(), static_cast<std::size_t>(seconds * 8 + 1));
    }
  }
  EXPECT_EQ(runTicks(7, ticks).pictures.at("stream-0").size(), 80u);  // 0 to 9875 ms
  EXPECT_EQ(runTicks(8, ticks).pictures.at("stream-0").size(), 67u);  // 0 to 9900 ms
}

TEST(PreviewSchedule, ManyStreamsShareAboutSixtyPicturesASecond) {
  for (std::size_t streams : {10u, 30u, 120u}) {
    const TickRecord run = runTicks(streams, 400);
    std::size_t total = 0;
    for (const auto& [id, times] : run.pictures) {
      total += times.size();
      for (std::size_t i = 1; i < times.size(); ++i)
        ASSERT_GE(times[i] - times[i - 1], streamPreviewIntervalMs(streams) * kMs);
    }
    // Every stream starts at once, then 60 a second at most over ten seconds.
    EXPECT_LE(total, streams + 600) << streams << " streams";
  }
}

TEST(PreviewSchedule, StatisticsOnceASecondAndOnlyWithSessions) {
  const TickRecord run = runTicks(3, 200);
  ASSERT_EQ(run.statsPasses.size(), 5u);
  for (std::size_t i = 1; i < run.statsPasses.size(); ++i)
    EXPECT_EQ(run.statsPasses[i] - run.statsPasses[i - 1], 1000 * kMs);
  EXPECT_TRUE(runTicks(0, 200).statsPasses.empty());
  PreviewSchedule off(0);
  EXPECT_FALSE(off.takeStatsPass(kMs, 3)) << "a zero period turns the passes off";
}

TEST(PreviewSchedule, AStreamWithoutAPictureIsAskedAgainOnTheNextTick) {
  PreviewSchedule schedule;
  ASSERT_TRUE(schedule.previewDue("a", kStart, 1));
  // No picture was taken: still due one tick later.
  EXPECT_TRUE(schedule.previewDue("a", kStart + kTick, 1));
  schedule.previewTaken("a", kStart + kTick);
  EXPECT_FALSE(schedule.previewDue("a", kStart + 2 * kTick, 1));
  EXPECT_TRUE(schedule.previewDue("a", kStart + kTick + 125 * kMs, 1));
}

TEST(PreviewSchedule, AStreamThatLeftStartsAfreshUnderItsOldId) {
  PreviewSchedule schedule;
  ASSERT_TRUE(schedule.previewDue("a", kStart, 2));
  schedule.previewTaken("a", kStart);
  ASSERT_TRUE(schedule.previewDue("b", kStart, 2));
  schedule.previewTaken("b", kStart);
  schedule.retain({"b"});
  EXPECT_EQ(schedule.trackedStreams(), 1u);
  EXPECT_TRUE(schedule.previewDue("a", kStart + kTick, 2));
  EXPECT_FALSE(schedule.previewDue("b", kStart + kTick, 2));
}

}  // namespace
}  // namespace halvit
