/*
 * Tests the processor and GPU load figures. Processor load is the busy share of the ticks added
 * between two readings of a stat file, so a monitor needs one priming sample before it can give a
 * figure; most tests rewrite a fake file between samples to control that difference. GPU load
 * comes from simulated engine counters, which are shared state and are cleared after each test.
 */
#include "diagnostics/system_load_monitor.h"

#include <gtest/gtest.h>

#include <fstream>

#include "os/gpu_engine_counters.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;
using os::GpuEngineCounter;

// A fake /proc whose aggregate cpu line is user nice system idle iowait irq softirq steal.
void writeStat(const fs::path& proc, const std::string& cpuLine) {
  // Replaces the file on each call. The temporary stream is closed at the end of the statement, so
  // the next sample sees the complete text. The extra lines make the reader pick the aggregate
  // line out of several.
  std::ofstream(proc / "stat") << cpuLine << "\ncpu0 1 2 3 4 5 6 7 8 0 0\nintr 12345\n";
}

class SystemLoadMonitorTest : public ::testing::Test {
 protected:
  void TearDown() override { os::clearSimulatedGpuEngineCounters(); }
};

TEST_F(SystemLoadMonitorTest, FirstSamplePrimesAndTheNextGivesTheBusyShare) {
  const auto proc = testing::freshFolder("load-proc");
  writeStat(proc, "cpu  100 0 100 700 100 0 0 0 0 0");
  auto monitor = makeSystemLoadMonitor(proc);
  LoadSample s = monitor->sample();
  EXPECT_FALSE(s.cpuValid);
  EXPECT_EQ(s.cpuPercent, 0);
  // -1 means that there is no GPU figure, as opposed to an idle GPU.
  EXPECT_EQ(s.gpuPercent, -1);

  // 1000 more ticks: 250 user + 50 system + 50 steal busy; 600 idle + 50 iowait not.
  writeStat(proc, "cpu  350 0 150 1300 150 0 0 50 0 0");
  s = monitor->sample();
  EXPECT_TRUE(s.cpuValid);
  // Busy ticks over total ticks: (250 + 50 + 50) / 1000 = 35%.
  EXPECT_DOUBLE_EQ(s.cpuPercent, 35.0);
  EXPECT_EQ(s.gpuPercent, -1);  // no GPU counters on this machine

  // Counters that did not move give no figure; the next move gives one again.
  s = monitor->sample();
  // With no ticks added there is nothing to divide by, so the sample is marked invalid instead of
  // reporting 0.
  EXPECT_FALSE(s.cpuValid);
  writeStat(proc, "cpu  350 0 150 1400 150 0 0 50 0 0");
  s = monitor->sample();
  EXPECT_TRUE(s.cpuValid);
  // The 100 new ticks are all idle: a valid 0%, unlike the invalid sample before it.
  EXPECT_DOUBLE_EQ(s.cpuPercent, 0.0);
}

// The file is missing when the monitor is made and present before the first sample, so the
// decision to disable is taken at creation and is final. Three samples still leave only one log
// line.
TEST_F(SystemLoadMonitorTest, UnreadableStatDisablesMonitoringWithOneLine) {
  testing::LogCapture logs("load-missing");
  const auto proc = testing::freshFolder("load-none");
  auto monitor = makeSystemLoadMonitor(proc);
  writeStat(proc, "cpu  1 0 1 7 1 0 0 0 0 0");  // appearing later changes nothing
  for (int i = 0; i < 3; ++i) {
    const LoadSample s = monitor->sample();
    EXPECT_FALSE(s.cpuValid);
    EXPECT_EQ(s.gpuPercent, -1);
  }
  EXPECT_EQ(logs.count("[load] /proc/stat: open failed - load monitoring disabled"), 1);
}

// Readings are added up per engine type and the largest sum wins: 3D gives 40 + 35 = 75 and beats
// copy at 60. A sum of 150 is capped at 100. Stale readings are left out, and if nothing usable
// remains the result is -1, not 0.
TEST_F(SystemLoadMonitorTest, BusiestEngineTypeSumsItsInstancesAndIsCapped) {
  struct Case {
    const char* what;
    std::optional<std::vector<GpuEngineCounter>> engines;
    double expected;
  };
  // The same prefix for each engine, so the names differ only in engine number and type.
  const std::string pid = "pid_4242_luid_0x00000000_0x0000C3A1_phys_0_eng_";
  const Case cases[] = {
      {"3D beats copy",
       std::vector<GpuEngineCounter>{{pid + "0_engtype_3D", 40},
                                     {pid + "1_engtype_3D", 35},
                                     {pid + "2_engtype_Copy", 60}},
       75},
      {"capped", std::vector<GpuEngineCounter>{{pid + "0_engtype_3D", 80}, {pid + "1_engtype_3D", 70}},
       100},
      {"stale readings skipped",
       std::vector<GpuEngineCounter>{{pid + "0_engtype_3D", 90, false}, {pid + "1_engtype_Copy", 20}},
       20},
      {"no type in the name", std::vector<GpuEngineCounter>{{"engine", 12}, {"engine", 13}}, 25},
      {"no engines", std::vector<GpuEngineCounter>{}, -1},
      {"only stale", std::vector<GpuEngineCounter>{{pid + "0_engtype_3D", 5, false}}, -1},
      {"read fails", std::nullopt, -1},
  };
  for (const auto& c : cases) {
    os::simulateGpuEngineCounters(c.engines);
    EXPECT_DOUBLE_EQ(gpuUtilization(), c.expected) << c.what;
  }
  os::clearSimulatedGpuEngineCounters();
  EXPECT_EQ(gpuUtilization(), -1);
}

TEST_F(SystemLoadMonitorTest, GpuFigureComesWithTheCpuFigure) {
  const auto proc = testing::freshFolder("load-gpu");
  writeStat(proc, "cpu  100 0 100 700 100 0 0 0 0 0");
  os::simulateGpuEngineCounters(std::vector<GpuEngineCounter>{{"eng_0_engtype_VideoEncode", 42}});
  auto monitor = makeSystemLoadMonitor(proc);
  // The counters are already set, yet the priming sample withholds the GPU figure along with the
  // processor one.
  EXPECT_EQ(monitor->sample().gpuPercent, -1);  // priming only
  writeStat(proc, "cpu  200 0 100 800 100 0 0 0 0 0");
  const LoadSample s = monitor->sample();
  // 100 user ticks out of 200 added.
  EXPECT_DOUBLE_EQ(s.cpuPercent, 50.0);
  EXPECT_DOUBLE_EQ(s.gpuPercent, 42.0);
}

TEST_F(SystemLoadMonitorTest, RealProcStatGivesAFigure) {
  auto monitor = makeSystemLoadMonitor();
  monitor->sample();
  // Burn processor time until the counters (in 10 ms ticks) move.
  LoadSample s;
  // Stops at the first valid sample; the cap of 100 rounds makes the test fail instead of hang if
  // the counters never move.
  for (int round = 0; round < 100 && !s.cpuValid; ++round) {
    // volatile keeps the compiler from removing the loop, whose result is not used.
    volatile double x = 0;
    for (int i = 0; i < 5'000'000; ++i) x = x + i * 0.5;
    s = monitor->sample();
  }
  EXPECT_TRUE(s.cpuValid);
  EXPECT_GE(s.cpuPercent, 0);
  EXPECT_LE(s.cpuPercent, 100);
  EXPECT_EQ(s.gpuPercent, -1);
}

}  // namespace
}  // namespace halvit
