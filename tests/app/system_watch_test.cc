// The system monitor's rules: three samples in a row change the memory and
// load states, the bottleneck of a sample, the reduced-size test in 64 bits,
// the change key and when the "load" event goes out, and the log texts.
#include "app/system_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvit {
namespace {

using Change = SystemWatch::Change;

LoadSample cpuAt(double cpu, double gpu = -1) {
  LoadSample s;
  s.cpuValid = true;
  s.cpuPercent = cpu;
  s.gpuPercent = gpu;
  return s;
}

// The index of each sample that changed the state, with the change.
std::vector<std::pair<int, Change>> memoryChanges(const std::vector<double>& samples) {
  SystemWatch watch;
  std::vector<std::pair<int, Change>> out;
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (const Change c = watch.observeMemory(samples[i]); c != Change::none)
      out.emplace_back(static_cast<int>(i), c);
  return out;
}

std::vector<std::pair<int, Change>> loadChanges(const std::vector<LoadSample>& samples) {
  SystemWatch watch;
  std::vector<std::pair<int, Change>> out;
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (const Change c = watch.observeLoad(samples[i]); c != Change::none)
      out.emplace_back(static_cast<int>(i), c);
  return out;
}

TEST(SystemWatch, MemoryNeedsThreeSamplesOnOneSideAndTheMiddleBandChangesNothing) {
  using V = std::vector<std::pair<int, Change>>;
  // 88 % is between the lines: it neither counts nor resets.
  EXPECT_EQ(memoryChanges({91, 88, 92, 95, 84, 87, 80, 85}),
            (V{{3, Change::entered}, {7, Change::left}}));
  // A low sample resets the high count.
  EXPECT_EQ(memoryChanges({91, 92, 80, 93, 94}), V{});
  EXPECT_EQ(memoryChanges({90, 90, 90}), (V{{2, Change::entered}}));
  EXPECT_EQ(memoryChanges({89.9, 89.9, 89.9, 50, 50, 50}), V{});
}

TEST(SystemWatch, HeavyLoadNeedsThreeHotSamplesInARow) {
  using V = std::vector<std::pair<int, Change>>;
  // The 80 % sample resets the count: heavy at the sixth sample, not the fifth.
  EXPECT_EQ(loadChanges({cpuAt(90), cpuAt(90), cpuAt(80), cpuAt(90), cpuAt(90), cpuAt(90)}),
            (V{{5, Change::entered}}));
  EXPECT_EQ(loadChanges({cpuAt(85), cpuAt(85), cpuAt(85), cpuAt(10), cpuAt(90), cpuAt(10),
                         cpuAt(10), cpuAt(10)}),
            (V{{2, Change::entered}, {7, Change::left}}));
  // The GPU alone makes a sample hot; an unknown GPU never does.
  EXPECT_EQ(loadChanges({cpuAt(10, 95), cpuAt(10, 90), cpuAt(10, 91)}), (V{{2, Change::entered}}));
  EXPECT_EQ(loadChanges({cpuAt(50), cpuAt(50), cpuAt(50), cpuAt(50)}), V{});
  EXPECT_EQ(loadChanges({cpuAt(84.9, 89.9), cpuAt(84.9, 89.9), cpuAt(84.9, 89.9)}), V{});
}

TEST(SystemWatch, BottleneckFollowsTheSample) {
  EXPECT_EQ(loadBottleneck(cpuAt(90, 95)), "cpu+gpu");
  EXPECT_EQ(loadBottleneck(cpuAt(90)), "cpu");
  EXPECT_EQ(loadBottleneck(cpuAt(20, 90)), "gpu");
  EXPECT_EQ(loadBottleneck(cpuAt(20, 50)), "");
}

TEST(SystemWatch, ReducedSizeIsBelowSixtyPercentOfTheCapturedArea) {
  struct Case {
    int ew, eh, cw, ch;
    bool reduced;
  };
  const Case cases[] = {
      {1280, 720, 1920, 1080, true},    // 44 %
      {1600, 900, 1920, 1080, false},   // 69 %
      {1920, 1080, 1920, 1080, false},  // full size
      {0, 0, 1920, 1080, false},        // nothing encoded yet
      {1280, 720, 0, 0, false},         // no capture size
      // Areas whose hundredfold overflows 32 bits.
      {3840, 2160, 7680, 4320, true},
      {7680, 4320, 7680, 4320, false},
      {6000, 4320, 7680, 4320, false},  // 78 %
      {30000, 30000, 46000, 46000, true},  // 43 %
  };
  for (const Case& c : cases)
    EXPECT_EQ(isReducedSize(c.ew, c.eh, c.cw, c.ch), c.reduced)
        << c.ew << "x" << c.eh << " of " << c.cw << "x" << c.ch;
}

TEST(SystemWatch, LoadEventsGoOutOnAChangeOrEveryTimeWhileStreaming) {
  SystemWatch watch;
  const std::string calm = loadChangeKey(false, "", 0, {});
  EXPECT_EQ(calm, "0;0");
  EXPECT_EQ(loadChangeKey(true, "cpu", 2, {"a", "b"}), "1cpu;2,a,b");
  EXPECT_TRUE(watch.loadEventDue(calm, false)) << "the first sample always sends";
  EXPECT_FALSE(watch.loadEventDue(calm, false));
  EXPECT_TRUE(watch.loadEventDue("0cpu;0", false));
  EXPECT_TRUE(watch.loadEventDue("0cpu;1", true));
  EXPECT_TRUE(watch.loadEventDue("0cpu;1", true)) << "sessions live: every sample";
  EXPECT_FALSE(watch.loadEventDue("0cpu;1", false));
}

TEST(SystemWatch, TextsAndFieldsOfTheLogEntries) {
  MemorySnapshot m;
  m.valid = true;
  m.memoryLoadPercent = 91.5;
  m.availPhysMB = 1234;
  m.totalPhysMB = 16000;
  m.commitUsedMB = 20000;
  m.commitLimitMB = 24000;
  m.workingSetMB = 321;
  EXPECT_EQ(memoryLowMessage(m),
            "system memory is nearly full: 92% used, 1234 MB free (this client is using 321 MB)");
  EXPECT_EQ(memoryRecoveredMessage(m), "system memory recovered: 1234 MB free");
  EXPECT_EQ(memorySnapshotJson(m),
            nlohmann::json({{"memPercent", 92}, {"availPhysMB", 1234}, {"totalPhysMB", 16000},
                            {"workingSetMB", 321}, {"commitUsedMB", 20000},
                            {"commitLimitMB", 24000}}));
  EXPECT_EQ(loadHighMessage(cpuAt(90.4)), "system under heavy load (cpu 90%, gpu n/a)");
  EXPECT_EQ(loadHighMessage(cpuAt(20.5, 94.5)), "system under heavy load (cpu 21%, gpu 95%)");
  EXPECT_EQ(loadFieldsJson(cpuAt(86.5)), nlohmann::json({{"cpuPercent", 87}, {"gpuPercent", -1}}));
  EXPECT_EQ(loadFieldsJson(cpuAt(86.4, 0)), nlohmann::json({{"cpuPercent", 86}, {"gpuPercent", 0}}));
}

}  // namespace
}  // namespace halvit
