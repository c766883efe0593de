// The hardware encoder's diagnostic lines: Encode calls slower than the
// frame rate, frames the transform keeps, and the once-a-second limit of
// the pacing line.
#include "encode/mf_encoder_stats.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace halvit {
namespace {

constexpr std::int64_t kMs = 1'000'000;

testing::LogCapture& logs() {
  static testing::LogCapture capture("encode-mf-stats");
  return capture;
}

TEST(MfEncoderStats, EncodeCallLineBelowThreeQuartersOfTheFrameRate) {
  logs();
  for (const int calls : {22, 23}) {
    MfEncoderStats stats("CALLS" + std::to_string(calls));
    std::int64_t t = 0;
    stats.countEncodeCall(t, 30);  // opens the window
    // The call that closes the window is one of its `calls`.
    for (int i = 1; i < calls; ++i) stats.countEncodeCall(t += 1000 * kMs / calls, 30);
    stats.countEncodeCall(1000 * kMs, 30);
    const int lines = logs().count("CALLS" + std::to_string(calls) + " encode calls: ");
    EXPECT_EQ(lines, calls < 23 ? 1 : 0) << calls;
  }
  EXPECT_EQ(logs().count("CALLS22 encode calls: 22/s vs 30 configured - libwebrtc is dropping "
                         "before the VA-API encoder"),
            1);
}

TEST(MfEncoderStats, ThroughputLineWhenMoreThanTwoFramesAreUnaccounted) {
  logs();
  for (const int out : {27, 28}) {
    MfEncoderStats stats("OUT" + std::to_string(out));
    stats.checkThroughput(0);
    stats.inputsAccepted = 30;
    stats.outputsDelivered = out;
    stats.checkThroughput(999 * kMs);  // inside the window: nothing
    stats.checkThroughput(1000 * kMs);
    EXPECT_EQ(stats.inputsAccepted, 0);
    EXPECT_EQ(stats.outputsDelivered, 0);
  }
  EXPECT_EQ(logs().count("OUT27 VA-API encoder throughput: 30 in, 27 out (3 unaccounted)"), 1);
  EXPECT_EQ(logs().count("OUT28 VA-API encoder throughput"), 0);
}

TEST(MfEncoderStats, PacingLineAtMostOnceASecondKeepsCounting) {
  logs();
  MfEncoderStats stats("PACE");
  stats.droppedCount = 1;
  stats.logMftStats(0);
  stats.droppedCount = 1;
  stats.logMftStats(500 * kMs);  // too soon: the count stays
  ++stats.droppedCount;
  stats.reorderedCount = 3;
  stats.worstInputWaitMs = 40;
  stats.logMftStats(1000 * kMs);
  EXPECT_EQ(logs().count("PACE VA-API encoder: frames dropped (no input slot) x1"), 1);
  EXPECT_EQ(logs().count("PACE VA-API encoder: reordered output x3 frames dropped (no input slot) x2 "
                         "(worst input wait 40 ms)"),
            1);
  EXPECT_EQ(stats.droppedCount + stats.reorderedCount + stats.worstInputWaitMs, 0);
}

}  // namespace
}  // namespace halvit
