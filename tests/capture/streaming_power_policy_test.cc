// The streaming power policy: first-in and last-out steps with their log
// lines, the timer slack it holds, and the texts of refused opt-outs.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "capture/streaming_power_policy.h"
#include "os/power_policy.h"

namespace halvit {
namespace {

const char kBeginLine[] =
    "[perf] streaming: 1 us timer slack on, opted out of power throttling + timer limit "
    "(simulated)";
const char kEndLine[] = "[perf] nothing streaming: timer and power policy back to the OS defaults";

// The power knobs and the streaming count outlive a single test, so the fixture restores both
// around each one. GoogleTest builds a new fixture object per test, which also gives each test its
// own log capture.
class StreamingPowerPolicy : public ::testing::Test {
 protected:
  void SetUp() override { os::powerknobs::reset(); }
  // Ends whatever a test left open, such as the begin in the last test or one cut short by a
  // failed assertion, before the knobs are reset.
  void TearDown() override {
    while (streamingSourceCountForTest() > 0) endStreamingPerfMode();
    os::powerknobs::reset();
  }
  testing::LogCapture logs_{"power-policy"};
};

TEST_F(StreamingPowerPolicy, FirstBeginAndLastEndAloneLogAndSwitch) {
  const std::uint64_t defaultSlack = os::currentTimerSlack();
  // If the default were already 1000, the checks below could not tell a switch from no change.
  ASSERT_NE(defaultSlack, 1000u);
  beginStreamingPerfMode();
  EXPECT_EQ(os::currentTimerSlack(), 1000u);
  EXPECT_EQ(os::currentPowerThrottlingControl(), 5u);
  // A thread started while streaming inherits the slack.
  std::uint64_t threadSlack = 0;
  std::thread([&] { threadSlack = os::currentTimerSlack(); }).join();
  EXPECT_EQ(threadSlack, 1000u);

  beginStreamingPerfMode();
  endStreamingPerfMode();
  // The second begin adds no line: the short prefix counts every begin line whatever its ending,
  // and the next check shows that the one found has the full text.
  EXPECT_EQ(logs_.count("[perf] streaming: 1 us timer slack "), 1);
  EXPECT_EQ(logs_.count(kBeginLine), 1);
  EXPECT_EQ(logs_.count(kEndLine), 0);
  EXPECT_EQ(os::currentTimerSlack(), 1000u);

  // Takes the count from 1 to 0, and only this step logs the end line and restores the slack.
  endStreamingPerfMode();
  EXPECT_EQ(logs_.count(kEndLine), 1);
  EXPECT_EQ(os::currentTimerSlack(), defaultSlack);
  EXPECT_EQ(os::currentPowerThrottlingControl(), 0u);
  EXPECT_EQ(streamingSourceCountForTest(), 0);
}

// An unmatched end must leave the count at 0. At -1, the next begin would no longer be the step
// from 0 to 1.
TEST_F(StreamingPowerPolicy, EndWithoutBeginDoesNothing) {
  endStreamingPerfMode();
  EXPECT_EQ(streamingSourceCountForTest(), 0);
  EXPECT_EQ(logs_.count("[perf]"), 0);
}

// All eight begins are joined before the first end starts, so the count climbs from 0 to 8 and
// falls back to 0 once. If they overlapped, it could touch 0 midway and log more than one pair of
// lines.
TEST_F(StreamingPowerPolicy, ParallelSessionsCountExactly) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { beginStreamingPerfMode(); });
  for (auto& t : threads) t.join();
  threads.clear();
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { endStreamingPerfMode(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(logs_.count("[perf] streaming: "), 1);
  EXPECT_EQ(logs_.count(kEndLine), 1);
}

TEST_F(StreamingPowerPolicy, RefusedOptOutsSayWhatWasLeft) {
  struct Case {
    bool refuseBoth;
    bool refuseSpeed;
    std::string expected;
  } cases[] = {
      {false, false, "power throttling + timer limit (simulated)"},
      {true, false, "power throttling (simulated)"},
      {true, true, "nothing (simulated power policy error 87)"},
  };
  for (const auto& c : cases) {
    // Clears the refusals of the previous row. Row two refuses mask 5 alone and the text loses the
    // timer limit; row three refuses mask 1 too, and the text names the error instead.
    os::powerknobs::reset();
    if (c.refuseBoth) os::powerknobs::refuseControlMask(5, 87);
    if (c.refuseSpeed) os::powerknobs::refuseControlMask(1, 87);
    EXPECT_EQ(setPowerThrottlingOptOut(true), c.expected);
    EXPECT_EQ(setPowerThrottlingOptOut(false), "");
  }
  os::powerknobs::reset();
  os::powerknobs::refuseControlMask(5, 87);
  beginStreamingPerfMode();
  EXPECT_EQ(logs_.count("[perf] streaming: 1 us timer slack on, opted out of power throttling "
                        "(simulated)"),
            1);
}

}  // namespace
}  // namespace halvit
