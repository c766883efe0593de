/*
 * Counts streaming sources and switches the process-wide timer and throttling settings on the
 * first begin and the last end. The count and the system calls share one mutex, so a begin and an
 * end on different threads cannot leave the settings out of step with the count.
 */
#include "capture/streaming_power_policy.h"

#include <mutex>

#include "diagnostics/log.h"
#include "os/power_policy.h"

namespace halvit {
namespace {

constexpr std::uint64_t kStreamingTimerSlackNs = 1000;

std::mutex countMutex;
int streamingSourceCount = 0;  // guarded by countMutex

}  // namespace

std::string setPowerThrottlingOptOut(bool optOut) {
  std::uint32_t error = 0;
  const std::uint32_t control = optOut ? (os::kPowerThrottlingExecutionSpeed |
                                          os::kPowerThrottlingIgnoreTimerResolution)
                                       : 0;
  // The mask names the policies taken over and the zero beside it turns them off; an empty mask
  // hands them back.
  if (os::setProcessPowerThrottling(control, 0, &error)) {
    return optOut ? "power throttling + timer limit (simulated)" : "";
  }
  if (!optOut) return "";
  // The combined request may be refused because of the timer flag, so execution speed is tried
  // alone.
  if (os::setProcessPowerThrottling(os::kPowerThrottlingExecutionSpeed, 0, &error)) {
    return "power throttling (simulated)";
  }
  return "nothing (simulated power policy error " + std::to_string(error) + ")";
}

void beginStreamingPerfMode() {
  std::lock_guard<std::mutex> lock(countMutex);
  // Only the step from 0 to 1 changes settings; a second source just raises the count.
  if (streamingSourceCount++ != 0) return;
  const bool timerOn = os::setProcessTimerSlack(kStreamingTimerSlackNs);
  const std::string optedOut = setPowerThrottlingOptOut(true);
  logLine("info", std::string("[perf] streaming: 1 us timer slack ") + (timerOn ? "on" : "REFUSED") +
                      ", opted out of " + optedOut);
}

void endStreamingPerfMode() {
  std::lock_guard<std::mutex> lock(countMutex);
  // An end without a begin is ignored, so the count cannot go negative and swallow the next begin.
  if (streamingSourceCount <= 0) return;
  if (--streamingSourceCount != 0) return;
  setPowerThrottlingOptOut(false);
  // Zero asks for the default slack again, not for none.
  os::setProcessTimerSlack(0);
  logLine("info", "[perf] nothing streaming: timer and power policy back to the OS defaults");
}

int streamingSourceCountForTest() {
  std::lock_guard<std::mutex> lock(countMutex);
  return streamingSourceCount;
}

}  // namespace halvit
