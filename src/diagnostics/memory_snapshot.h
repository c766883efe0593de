#pragma once
// The one reader of the machine's and the process's memory figures.
#include <cstdint>
#include <filesystem>

namespace halvit {

struct MemorySnapshot {
  bool valid = false;  // the system figures could be read; all else is 0 when not
  double memoryLoadPercent = 0;  // physical memory in use, 0..100
  std::uint64_t availPhysMB = 0;
  std::uint64_t totalPhysMB = 0;
  std::uint64_t commitUsedMB = 0;   // memory committed by every process
  std::uint64_t commitLimitMB = 0;  // what the kernel lets them commit
  std::uint64_t workingSetMB = 0;   // this process's resident set; 0 when unreadable
};

// Reads /proc/meminfo and /proc/self/status. Any thread; no shared state.
MemorySnapshot readMemorySnapshot();
// The same from another proc root (tests give a fake one).
MemorySnapshot readMemorySnapshotFrom(const std::filesystem::path& procRoot);

}  // namespace halvit
