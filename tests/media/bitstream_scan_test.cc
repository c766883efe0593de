// The timing figures drawn from a scan of compressed samples.
#include "media/bitstream_scan.h"

#include <gtest/gtest.h>

namespace halvit {
namespace {

constexpr std::int64_t kSecond = 10000000;

BitstreamScan scanOf(std::vector<std::int64_t> keys, std::int64_t first, std::int64_t last,
                     int count, std::int64_t bytes, bool reachedEnd) {
  BitstreamScan scan;
  scan.keyframeTimes = std::move(keys);
  scan.firstTime = first;
  scan.lastTime = last;
  scan.count = count;
  scan.totalBytes = bytes;
  scan.reachedEnd = reachedEnd;
  return scan;
}

TEST(BitstreamScan, KeyframeIntervalFromKeysDurationOrSpan) {
  struct Case {
    const char* what;
    BitstreamScan scan;
    std::int64_t duration;
    double interval;
    bool atLeast;
  };
  const Case cases[] = {
      {"largest gap", scanOf({0, 2 * kSecond, 8 * kSecond, 9 * kSecond}, 0, 10 * kSecond, 101, 0, true),
       20 * kSecond, 6.0, false},
      {"one key, ended: duration", scanOf({0}, 0, 4 * kSecond, 41, 0, true), 7 * kSecond, 7.0, false},
      {"one key, ended, no duration: span", scanOf({0}, 0, 4 * kSecond, 41, 0, true), 0, 4.0, false},
      {"one key, stopped early: span, lower bound", scanOf({0}, 0, 30 * kSecond, 151, 0, false),
       35 * kSecond, 30.0, true},
  };
  for (const auto& c : cases) {
    VideoFileProbe probe;
    probe.fps = 30;
    EXPECT_DOUBLE_EQ(applyScanToProbe(c.scan, c.duration, probe), c.interval) << c.what;
    EXPECT_DOUBLE_EQ(probe.keyframeIntervalSec, c.interval) << c.what;
    EXPECT_EQ(probe.keyframeAtLeast, c.atLeast) << c.what;
  }
}

TEST(BitstreamScan, RatesFromTheScannedSpan) {
  // Two seconds of 250 000 bytes: 1000 kbit/s replaces the container's figure.
  VideoFileProbe probe;
  probe.videoKbps = 5000;
  BitstreamScan scan = scanOf({0}, 0, 2 * kSecond, 51, 250000, false);
  scan.outOfOrder = true;
  applyScanToProbe(scan, 0, probe);
  EXPECT_EQ(probe.videoKbps, 1000);
  EXPECT_DOUBLE_EQ(probe.fps, 25.0);  // none from the container: counted
  EXPECT_TRUE(probe.bFrames);

  // Under a second keeps a container figure, and fills a missing one.
  VideoFileProbe shortKept;
  shortKept.videoKbps = 700;
  shortKept.fps = 24;
  applyScanToProbe(scanOf({0}, 0, kSecond / 2, 13, 25000, true), 0, shortKept);
  EXPECT_EQ(shortKept.videoKbps, 700);
  EXPECT_DOUBLE_EQ(shortKept.fps, 24.0);
  VideoFileProbe shortFilled;
  applyScanToProbe(scanOf({0}, 0, kSecond / 2, 13, 25000, true), 0, shortFilled);
  EXPECT_EQ(shortFilled.videoKbps, 400);

  // A single sample has no span: nothing is measured.
  VideoFileProbe single;
  applyScanToProbe(scanOf({0}, 0, 0, 1, 999, true), 0, single);
  EXPECT_EQ(single.videoKbps, 0);
  EXPECT_EQ(single.fps, 0);
}

TEST(BitstreamScan, KeyframeSpacingIssueAboveFiveSeconds) {
  VideoFileProbe probe;
  std::vector<std::string> issues;
  addKeyframeSpacingIssue(5.0, probe, issues);
  EXPECT_TRUE(issues.empty());
  addKeyframeSpacingIssue(12.5, probe, issues);
  probe.keyframeAtLeast = true;
  addKeyframeSpacingIssue(30.0, probe, issues);
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0],
            "Keyframes 12.5 s apart - a wall joining or recovering from packet loss would wait "
            "that long (at most 5 s).");
  EXPECT_EQ(issues[1].rfind("Keyframes at least 30.0 s apart", 0), 0u);
}

// Spacing just over the limit shows the decimals that put it over, never a
// figure that rounds down to the limit itself.
TEST(BitstreamScan, KeyframeSpacingShowsItIsOverTheLimit) {
  for (const auto& [interval, shown] : {std::pair{5.04, "5.04"},
                                        {5.001, "5.001"},
                                        {5.06, "5.1"},
                                        {5.00001, "5.00001"},
                                        {5.0000001, "5.0000001"}}) {
    VideoFileProbe probe;
    std::vector<std::string> issues;
    addKeyframeSpacingIssue(interval, probe, issues);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0], std::string("Keyframes ") + shown +
                             " s apart - a wall joining or recovering from packet loss would "
                             "wait that long (at most 5 s).");
  }
}

// Dense keyframes over their limit say a figure above it, never one that
// rounds down to it.
TEST(BitstreamScan, KeyframeLoadShowsItIsOverTheLimit) {
  // 31 frames over 1 s (1.033 s of play), a keyframe every 0.2 s.
  const std::vector<std::int64_t> keys = {0, 2000000, 4000000, 6000000, 8000000, kSecond};
  const struct {
    std::int64_t keyframeBytes;
    const char* mbps;  // empty: no issue
  } cases[] = {
      {258000, ""},  // 1.997 Mbps
      {258400, "2.001"},
      {263500, "2.04"},
      {413000, "3.2"},
  };
  for (const auto& c : cases) {
    BitstreamScan scan = scanOf(keys, 0, kSecond, 31, 0, true);
    scan.keyframeBytes = c.keyframeBytes;
    std::vector<std::string> issues;
    addKeyframeLoadIssue(scan, issues);
    if (*c.mbps == 0) {
      EXPECT_TRUE(issues.empty()) << c.keyframeBytes;
      continue;
    }
    ASSERT_EQ(issues.size(), 1u) << c.keyframeBytes;
    EXPECT_EQ(issues[0], std::string("Keyframes every 0.20 s carry ") + c.mbps +
                             " Mbps - a wall falls behind decoding them and drops the frames "
                             "that follow (at most 2.0 Mbps when they come more than twice a "
                             "second).");
  }
}

}  // namespace
}  // namespace halvit
