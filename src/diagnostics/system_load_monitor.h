#pragma once
// The machine's total processor load and the load of its busiest kind of GPU
// engine, in percent. One user samples a monitor from one thread.
#include <filesystem>
#include <memory>

namespace halvit {

struct LoadSample {
  bool cpuValid = false;
  double cpuPercent = 0;     // 0..100; 0 when not valid
  double gpuPercent = -1.0;  // at most 100; -1 when no GPU figure is available
};

class ISystemLoadMonitor {
 public:
  virtual ~ISystemLoadMonitor() = default;
  // The first successful call only primes the counters and answers invalid.
  virtual LoadSample sample() = 0;
};

// Processor load from the deltas of /proc/stat between two samples; GPU load
// from the engine counters (none on this platform, so -1). When /proc/stat
// cannot be read, logs "[load] /proc/stat: open failed - load monitoring
// disabled" once and every sample is invalid.
std::unique_ptr<ISystemLoadMonitor> makeSystemLoadMonitor();
// The same over another proc root (tests give a fake one).
std::unique_ptr<ISystemLoadMonitor> makeSystemLoadMonitor(const std::filesystem::path& procRoot);

// The busiest engine type's load: readings summed per engine type (the text
// after "engtype_" in the instance name, else the whole name), the largest
// sum capped at 100; -1 without a usable reading.
double gpuUtilization();

}  // namespace halvit
