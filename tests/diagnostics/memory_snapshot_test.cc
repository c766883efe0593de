/*
 * Checks the memory snapshot against a made-up proc tree with known figures, then against the
 * running machine, where only ranges can be asserted. The first test edits one tree in steps, so
 * its later checks rest on the earlier edits.
 */
#include "diagnostics/memory_snapshot.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/log_capture.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;

// Overwrites the whole file; the temporary stream closes at the end of the statement, so a read
// that follows sees the text.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(MemorySnapshot, FiguresFromProcInMebibytes) {
  const auto proc = testing::freshFolder("mem-proc");
  writeFile(proc / "meminfo",
            "MemTotal:       16384000 kB\nMemFree:         1000000 kB\n"
            "MemAvailable:    4096000 kB\nCommitLimit:    20480000 kB\n"
            "Committed_AS:   10240512 kB\n");
  writeFile(proc / "self" / "status", "Name:\tx\nVmRSS:\t  307200 kB\nThreads:\t4\n");
  const MemorySnapshot s = readMemorySnapshotFrom(proc);
  EXPECT_TRUE(s.valid);
  // (16384000 - 4096000) / 16384000 is 75%: MemAvailable counts, not MemFree, which would give
  // about 94%.
  EXPECT_DOUBLE_EQ(s.memoryLoadPercent, 75.0);
  EXPECT_EQ(s.totalPhysMB, 16000u);
  EXPECT_EQ(s.availPhysMB, 4000u);
  EXPECT_EQ(s.commitLimitMB, 20000u);
  EXPECT_EQ(s.commitUsedMB, 10000u);  // 10000.5 MB truncated
  EXPECT_EQ(s.workingSetMB, 300u);

  // Process figures unreadable: still valid, working set 0.
  fs::remove(proc / "self" / "status");
  EXPECT_TRUE(readMemorySnapshotFrom(proc).valid);
  EXPECT_EQ(readMemorySnapshotFrom(proc).workingSetMB, 0u);

  // System figures unreadable: all zero.
  writeFile(proc / "meminfo", "MemTotal: 16384000 kB\n");
  // Without MemAvailable the snapshot is invalid as a whole: even the MemTotal still present comes
  // back as 0.
  const MemorySnapshot none = readMemorySnapshotFrom(proc);
  EXPECT_FALSE(none.valid);
  EXPECT_EQ(none.totalPhysMB, 0u);
  EXPECT_EQ(none.memoryLoadPercent, 0);
}

TEST(MemorySnapshot, ThisMachine) {
  const MemorySnapshot s = readMemorySnapshot();
  ASSERT_TRUE(s.valid);
  EXPECT_GT(s.totalPhysMB, 0u);
  EXPECT_LE(s.availPhysMB, s.totalPhysMB);
  EXPECT_GT(s.workingSetMB, 0u);
  EXPECT_GT(s.memoryLoadPercent, 0);
  EXPECT_LE(s.memoryLoadPercent, 100);
}

}  // namespace
}  // namespace halvit
