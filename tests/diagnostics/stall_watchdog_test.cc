/*
 * Tests how time lost by the process is detected and reported. A period is measured on two clocks,
 * one of which also counts time spent suspended, and stallEvent turns the two lengths and the
 * memory snapshots around them into an event or nothing. The first tests call that function
 * directly; the thread tests run the real watchdog on scripted clocks and read the events it
 * emits. The watchdog is process-wide, so the thread tests stop it before checking totals. The
 * last test checks that the system's own clocks agree.
 */
#include "diagnostics/stall_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;

// Builds a readable snapshot in which only free memory and load vary. The fixed figures reappear
// in the expected event fields, so changing one here means changing it there.
MemorySnapshot memory(std::uint64_t availMB, double percent = 71) {
  MemorySnapshot s;
  s.valid = true;
  s.memoryLoadPercent = percent;
  s.availPhysMB = availMB;
  s.totalPhysMB = 16000;
  s.commitUsedMB = 9000;
  s.commitLimitMB = 24000;
  s.workingSetMB = 300;
  return s;
}

// The period is 1000 ms and both limits are 2000. Lost time is the larger reading minus the
// period, and a stall begins at exactly 2000: 2999 loses 1999 and is ignored, 3000 is reported.
// The cause is a suspension once the wall reading leads the steady one by 2000 or more, so
// 3000/4999 is starvation and 3000/5000 is not. With 6000/1000 the steady clock is the larger,
// giving 5000 lost.
TEST(StallWatchdog, PeriodsBecomeStallsByTheLargerClock) {
  const StallWatchdogOptions options{1000, 2000, 2000};
  struct Case {
    std::int64_t steadyMs, wallMs;
    std::int64_t lostMs;  // -1: no stall
    const char* cause;
  };
  const Case cases[] = {
      {2999, 2999, -1, ""},
      {3000, 3000, 2000, "cpu-starved"},
      {3100, 3100, 2100, "cpu-starved"},
      {3500, 10000, 9000, "machine-suspended"},
      {3000, 4999, 3999, "cpu-starved"},        // a difference below the split
      {3000, 5000, 4000, "machine-suspended"},  // the split itself
      {6000, 1000, 5000, "cpu-starved"},        // the suspend-aware clock behind
  };
  for (const auto& c : cases) {
    const auto event = stallEvent(options, c.steadyMs, c.wallMs, memory(6000), memory(5120));
    if (c.lostMs < 0) {
      EXPECT_FALSE(event) << c.steadyMs << "/" << c.wallMs;
      continue;
    }
    ASSERT_TRUE(event) << c.steadyMs << "/" << c.wallMs;
    EXPECT_EQ(event->fields["lostMs"], c.lostMs);
    EXPECT_EQ(event->fields["cause"], c.cause);
    EXPECT_EQ(event->fields["steadyMs"], c.steadyMs);
    EXPECT_EQ(event->fields["wallMs"], c.wallMs);
    EXPECT_EQ(event->fields["expectedMs"], 1000);
  }
}

// The current figures come from the second snapshot (5120 MB free) and the "Before" ones from the
// first (6000). A load of 70.6 is rounded to 71 in both the text and the field.
TEST(StallWatchdog, MessageAndMemoryFields) {
  const StallWatchdogOptions options{1000, 2000, 2000};
  auto event = stallEvent(options, 3000, 3000, memory(6000), memory(5120, 70.6));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->message, "process lost 2.0s of wall time (starved of CPU; memory 71% used, 5120 MB free)");
  // Compares the whole object, so a field that is added, renamed or dropped fails the test too.
  EXPECT_EQ(event->fields, (nlohmann::json{{"expectedMs", 1000},
                                           {"steadyMs", 3000},
                                           {"wallMs", 3000},
                                           {"lostMs", 2000},
                                           {"cause", "cpu-starved"},
                                           {"memPercent", 71},
                                           {"availPhysMB", 5120},
                                           {"workingSetMB", 300},
                                           {"commitUsedMB", 9000},
                                           {"commitLimitMB", 24000},
                                           {"availPhysMBBefore", 6000},
                                           {"workingSetMBBefore", 300}}));

  // Unreadable memory leaves out its fields and the clause.
  event = stallEvent(options, 3500, 10000, MemorySnapshot{}, MemorySnapshot{});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->message, "process lost 9.0s of wall time (machine was suspended)");
  for (const char* absent : {"memPercent", "availPhysMB", "workingSetMB", "commitUsedMB",
                             "commitLimitMB", "availPhysMBBefore", "workingSetMBBefore"})
    EXPECT_FALSE(event->fields.contains(absent)) << absent;
}

// Rounds to the nearest tenth, with halves going up: 2049 gives 2.0 and 2050 gives 2.1. 9999 shows
// the carry into a further digit.
TEST(StallWatchdog, SecondsText) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {2000, "2.0"}, {2049, "2.0"}, {2050, "2.1"}, {12345, "12.3"}, {9999, "10.0"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(formatSeconds(ms), text) << ms;
}

// Clocks that report scripted period lengths: each period reads start and
// end once from each clock; once the script runs out, periods take no time.
class ScriptedClocks {
 public:
  // Each pair is one period: its length on the steady clock, then on the suspend-aware clock, in
  // milliseconds.
  explicit ScriptedClocks(std::vector<std::pair<std::int64_t, std::int64_t>> periodsMs)
      : periods_(std::move(periodsMs)) {}

  // The functions point back at this object, so they may be called only while it exists. Memory
  // reads return 100, 200, 300 MB and so on, which lets a test tell from the value which read an
  // event used.
  StallWatchdogSources sources() {
    return {[this] { return read(steadyReads_, true); }, [this] { return read(wallReads_, false); },
            [this] {
              std::lock_guard lock(mutex_);
              return memory(static_cast<std::uint64_t>(++memoryReads_ * 100));
            }};
  }
  int memoryReads() {
    std::lock_guard lock(mutex_);
    return memoryReads_;
  }

 private:
  // Even reads are the start of a period and return 0, odd ones are its end and return its length,
  // so end minus start is the scripted value. For the pair {3500, 10000} in third place, steady
  // read 4 gives 0 and read 5 gives 3500 ms as 3'500'000'000 ns. Each clock has its own counter,
  // so the order in which the two are read does not matter.
  std::int64_t read(int& reads, bool steady) {
    std::lock_guard lock(mutex_);
    const int period = reads / 2;
    const bool end = reads % 2 == 1;
    ++reads;
    if (!end || period >= static_cast<int>(periods_.size())) return 0;
    const auto ms = steady ? periods_[period].first : periods_[period].second;
    return ms * 1'000'000;
  }

  // Guards the counters, which the watchdog thread advances while the test thread may be reading
  // them.
  std::mutex mutex_;
  std::vector<std::pair<std::int64_t, std::int64_t>> periods_;
  int steadyReads_ = 0;
  int wallReads_ = 0;
  int memoryReads_ = 0;
};

class StallWatchdogThread : public ::testing::Test {
 protected:
  // Keeps a watchdog from running on into the next test. It runs before logs_ is destroyed, so the
  // capture outlasts the thread.
  void TearDown() override { stopStallWatchdog(); }
  testing::LogCapture logs_{"stall-watchdog"};
};

TEST_F(StallWatchdogThread, StallsCarryTheMemoryReadBeforeAndAfterTheirPeriod) {
  // The first snapshot is taken at thread start (100 MB), then one per period.
  ScriptedClocks clocks({{3000, 3000}, {1000, 1000}, {3500, 10000}});
  startStallWatchdog({10, 2000, 2000}, clocks.sources());
  const auto events = testing::waitForEvents("process.stalled", 2);
  stopStallWatchdog();
  // Exact even though the thread kept going until the stop: after the script ends, periods have
  // zero length and cannot stall.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["level"], "warn");
  EXPECT_EQ(events[0]["cat"], "lifecycle");
  EXPECT_FALSE(events[0].contains("streamId"));
  EXPECT_FALSE(events[0].contains("clientId"));
  // 3000 minus the 10 ms period. The second period loses only 990 and stays below the limit of
  // 2000.
  EXPECT_EQ(events[0]["fields"]["lostMs"], 2990);
  EXPECT_EQ(events[0]["fields"]["availPhysMBBefore"], 100);
  EXPECT_EQ(events[0]["fields"]["availPhysMB"], 200);
  // The quiet period read 300; the second stall's after is 400.
  EXPECT_EQ(events[1]["fields"]["cause"], "machine-suspended");
  // The snapshot before a stall is the latest one read, even if it came from a quiet period, and
  // not the one from the previous stall.
  EXPECT_EQ(events[1]["fields"]["availPhysMBBefore"], 300);
  EXPECT_EQ(events[1]["fields"]["availPhysMB"], 400);
  // 10000 - 10 = 9990 ms, shown as 10.0 after rounding.
  EXPECT_EQ(events[1]["msg"], "process lost 10.0s of wall time (machine was suspended; memory 71% used, 400 MB free)");
}

// The real wait is 60 s, so a stop that returns within 10 s must have interrupted it. Had the
// period been completed, its 90 s would have been reported as a stall.
TEST_F(StallWatchdogThread, StopDuringAWaitEndsAtOnceAndMeasuresNothing) {
  // The first period would be a long stall, but it is never finished.
  ScriptedClocks clocks({{90000, 90000}});
  startStallWatchdog({60000, 2000, 2000}, clocks.sources());
  // Gives the thread time to take its first snapshot and enter the wait.
  std::this_thread::sleep_for(20ms);
  const auto t0 = std::chrono::steady_clock::now();
  stopStallWatchdog();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // Only the snapshot from the thread's start; the interrupted period adds none.
  EXPECT_EQ(clocks.memoryReads(), 1);
  EXPECT_TRUE(testing::eventsOfKind("process.stalled").empty());
}

TEST_F(StallWatchdogThread, SecondStartIsIgnoredAndStopWithoutStartIsHarmless) {
  stopStallWatchdog();
  ScriptedClocks first({});
  ScriptedClocks second({{5000, 5000}});
  startStallWatchdog({10, 2000, 2000}, first.sources());
  startStallWatchdog({10, 2000, 2000}, second.sources());
  // Long enough for several 10 ms periods, so the first clocks show more than the initial read.
  std::this_thread::sleep_for(100ms);
  stopStallWatchdog();
  EXPECT_GT(first.memoryReads(), 1);
  // An ignored start never touches the sources it was given, which also leaves the second script
  // at its first period.
  EXPECT_EQ(second.memoryReads(), 0);
  // A fresh start after a stop runs a fresh thread.
  startStallWatchdog({10, 2000, 2000}, second.sources());
  EXPECT_EQ(testing::waitForEvents("process.stalled", 1).size(), 1u);
}

TEST(StallWatchdogClocks, SteadyAndSuspendAwareClocksAdvanceTogether) {
  const auto sources = systemStallSources();
  // Both clocks are read in the same order before and after the sleep, so the gaps between the
  // paired calls largely cancel out.
  const auto s0 = sources.steadyNs();
  const auto w0 = sources.suspendAwareNs();
  std::this_thread::sleep_for(50ms);
  const auto steady = sources.steadyNs() - s0;
  const auto wall = sources.suspendAwareNs() - w0;
  // sleep_for lasts at least the time asked for, hence a firm lower limit of 50 ms in nanoseconds.
  // The limit on the difference is loose, to allow for the thread being held up between two reads.
  EXPECT_GE(steady, 50'000'000);
  // Without a suspension the two agree closely; neither is the settable wall clock.
  EXPECT_LT(std::abs(wall - steady), 500'000'000);
  EXPECT_TRUE(sources.readMemory().valid);
}

}  // namespace
}  // namespace halvit
