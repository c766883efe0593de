/*
 * Derives processor load from the change in cumulative kernel counters between two samples, and
 * GPU load from the engine readings at the moment of the call. The monitor keeps the previous
 * counters, so its first good reading yields no percentage. A failed read leaves those counters
 * alone, and the next good one then covers the longer span.
 */
#include "diagnostics/system_load_monitor.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "diagnostics/log.h"
#include "os/gpu_engine_counters.h"

namespace halvit {
namespace {

struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The aggregate "cpu" line: user nice system idle iowait irq softirq steal
// (guest time is already inside user and nice). Idle and iowait are not busy.
std::optional<CpuTimes> readCpuTimes(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    // An exact match, so the per-core lines such as "cpu0" are passed over.
    if (name != "cpu") continue;
    std::uint64_t v[8] = {};
    int n = 0;
    while (n < 8 && fields >> v[n]) ++n;
    // The idle count is the fourth field, so a shorter line is unusable; the later fields may be
    // absent and then count as zero.
    if (n < 4) return std::nullopt;
    CpuTimes t;
    for (int i = 0; i < n; ++i) t.total += v[i];
    // For "cpu 100 0 50 800 50" the total is 1000 and busy is 1000 - 800 - 50 = 150.
    t.busy = t.total - v[3] - (n > 4 ? v[4] : 0);
    return t;
  }
  return std::nullopt;
}

class ProcStatLoadMonitor final : public ISystemLoadMonitor {
 public:
  explicit ProcStatLoadMonitor(std::filesystem::path procRoot) : stat_(procRoot / "stat") {
    if (!std::ifstream(stat_)) {
      logLine("load", "/proc/stat: open failed - load monitoring disabled");
      disabled_ = true;
    }
  }

  LoadSample sample() override {
    LoadSample result;
    if (disabled_) return result;
    const auto now = readCpuTimes(stat_);
    if (!now) return result;
    if (!last_) {
      last_ = now;
      return result;
    }
    const CpuTimes prev = *last_;
    // Replaced even when no figure comes out below, so after a counter reset the next sample
    // starts from the new values.
    last_ = now;
    // Counters that went backwards or did not move give no figure this time.
    if (now->total > prev.total && now->busy >= prev.busy) {
      const double busy = static_cast<double>(now->busy - prev.busy);
      const double total = static_cast<double>(now->total - prev.total);
      // Busy up by 150 while the total rose by 600 gives 25 percent.
      result.cpuPercent = std::clamp(100.0 * busy / total, 0.0, 100.0);
      result.cpuValid = true;
    }
    result.gpuPercent = gpuUtilization();
    return result;
  }

 private:
  const std::filesystem::path stat_;
  bool disabled_ = false;
  std::optional<CpuTimes> last_;  // set by the first successful read: primed
};

}  // namespace

double gpuUtilization() {
  if (!os::gpuEngineCountersAvailable()) return -1;
  const auto readings = os::readGpuEngineCounters();
  if (!readings) return -1;
  std::map<std::string, double> byType;
  for (const auto& r : *readings) {
    if (!r.valid) continue;
    const auto at = r.instance.find("engtype_");
    // The 8 skips "engtype_" itself. Instances of one type then share a key: two at 30 and 40 sum
    // to 70 and outrank another type at 60.
    const std::string type = at == std::string::npos ? r.instance : r.instance.substr(at + 8);
    byType[type] += r.utilizationPercent;
  }
  if (byType.empty()) return -1;
  double busiest = -1;
  for (const auto& [type, sum] : byType) busiest = std::max(busiest, sum);
  return busiest < 0 ? -1 : std::min(busiest, 100.0);
}

std::unique_ptr<ISystemLoadMonitor> makeSystemLoadMonitor() { return makeSystemLoadMonitor("/proc"); }

std::unique_ptr<ISystemLoadMonitor> makeSystemLoadMonitor(const std::filesystem::path& procRoot) {
  return std::make_unique<ProcStatLoadMonitor>(procRoot);
}

}  // namespace halvit
