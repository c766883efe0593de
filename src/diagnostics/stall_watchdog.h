#pragma once
// One background thread that notices when the whole process stopped making
// progress for a while, because it got no processor time or because the
// machine was suspended, and reports each such stall as one
// "process.stalled" event with the memory figures before and after.
//
// Start and stop may be called from any thread (not from the watchdog's).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/memory_snapshot.h"

namespace halvit {

struct StallWatchdogOptions {
  std::int32_t periodMs = 1000;
  std::int32_t lostThresholdMs = 2000;    // lost time that counts as a stall
  std::int32_t suspendThresholdMs = 2000;  // suspend-aware minus steady time that means suspended
};

// Where the watchdog reads time and memory. Production: CLOCK_MONOTONIC, which
// stops while the machine sleeps, against CLOCK_BOOTTIME, which counts the
// sleep; neither moves when someone sets the wall clock, so a clock change is
// never taken for a stall.
struct StallWatchdogSources {
  std::function<std::int64_t()> steadyNs;
  std::function<std::int64_t()> suspendAwareNs;
  std::function<MemorySnapshot()> readMemory;
};
StallWatchdogSources systemStallSources();

// The event of one watched period that lasted `steadyMs` on the steady clock
// and `wallMs` on the suspend-aware one, or nothing when it lost less than
// the threshold.
struct StallEvent {
  nlohmann::json fields;
  std::string message;
};
std::optional<StallEvent> stallEvent(const StallWatchdogOptions& options, std::int64_t steadyMs,
                                     std::int64_t wallMs, const MemorySnapshot& before,
                                     const MemorySnapshot& after);
// Milliseconds as seconds with one rounded decimal: 2050 gives "2.1".
std::string formatSeconds(std::int64_t ms);

// Starts the thread unless it runs (then the new options are ignored). Throws
// when the thread cannot be created.
void startStallWatchdog(const StallWatchdogOptions& options);
void startStallWatchdog(const StallWatchdogOptions& options, StallWatchdogSources sources);
// Stops the thread and returns once it has ended; nothing when not running.
void stopStallWatchdog();

}  // namespace halvit
