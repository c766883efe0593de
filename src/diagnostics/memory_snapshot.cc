/*
 * Turns the kernel's text tables under a proc root into one snapshot of whole-megabyte figures and
 * a load percentage. Each table is parsed into a name-to-bytes map, from which the wanted fields
 * are picked. Without a usable total and available figure the snapshot is returned early, still
 * marked invalid; later fields are optional and stay 0 when absent.
 */
#include "diagnostics/memory_snapshot.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace halvit {
namespace {

// "Name:   1234 kB" lines as byte counts, for the names asked for.
std::map<std::string, std::uint64_t> readKbFields(const std::filesystem::path& file) {
  std::map<std::string, std::uint64_t> out;
  // A file that cannot be opened yields no lines, so the caller sees an empty map rather than an
  // error.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream rest(line.substr(colon + 1));
    std::uint64_t kb = 0;
    std::string unit;
    if (!(rest >> kb)) continue;
    rest >> unit;
    // Drops unitless counts and text values, which would be wrong if scaled by 1024.
    if (unit != "kB") continue;
    out[line.substr(0, colon)] = kb * 1024;
  }
  return out;
}

// Rounds down: 1023 kB becomes 0, 2047 kB becomes 1.
std::uint64_t toMB(std::uint64_t bytes) { return bytes >> 20; }

}  // namespace

MemorySnapshot readMemorySnapshotFrom(const std::filesystem::path& procRoot) {
  MemorySnapshot s;
  const auto mem = readKbFields(procRoot / "meminfo");
  const auto total = mem.find("MemTotal");
  const auto avail = mem.find("MemAvailable");
  if (total == mem.end() || avail == mem.end() || total->second == 0) return s;
  s.valid = true;
  // Capped at the total because the unsigned subtraction below would otherwise wrap. With 8000 kB
  // total and 2000 kB available, the load is 75 percent.
  const std::uint64_t availBytes = std::min(avail->second, total->second);
  s.memoryLoadPercent = std::clamp(
      100.0 * static_cast<double>(total->second - availBytes) / static_cast<double>(total->second),
      0.0, 100.0);
  s.availPhysMB = toMB(availBytes);
  s.totalPhysMB = toMB(total->second);
  if (auto limit = mem.find("CommitLimit"); limit != mem.end()) s.commitLimitMB = toMB(limit->second);
  if (auto used = mem.find("Committed_AS"); used != mem.end()) s.commitUsedMB = toMB(used->second);

  const auto self = readKbFields(procRoot / "self" / "status");
  if (auto rss = self.find("VmRSS"); rss != self.end()) s.workingSetMB = toMB(rss->second);
  return s;
}

MemorySnapshot readMemorySnapshot() { return readMemorySnapshotFrom("/proc"); }

}  // namespace halvit
