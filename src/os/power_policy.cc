/*
 * Sets kernel timer slack and keeps a simulated power-throttling record in this file's variables.
 * The slack lives in the kernel, so reading it back asks there again. The throttling calls and the
 * test knobs share a table of refusals and the last accepted mask, under one mutex.
 */
#include "os/power_policy.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace halvit::os {
namespace {
std::mutex powerMutex;
std::map<std::uint32_t, std::uint32_t> refusals;  // guarded by powerMutex
std::uint32_t acceptedControl = 0;                // guarded by powerMutex
}  // namespace

bool setProcessTimerSlack(std::uint64_t nanoseconds) {
  const bool ok = prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(nanoseconds), 0, 0, 0) == 0;
  // The other threads: best effort, each thread has a slack of its own.
  std::error_code error;
  const std::string self = std::to_string(gettid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    // prctl has already set this thread, and its result alone is what the caller gets.
    if (entry.path().filename() == self) continue;
    std::ofstream out(entry.path() / "timerslack_ns");
    if (out) out << nanoseconds;
  }
  return ok;
}

std::uint64_t currentTimerSlack() {
  const int value = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  // A failed prctl gives -1, which would become a huge unsigned number without this test.
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

bool setProcessPowerThrottling(std::uint32_t controlMask, std::uint32_t /*stateMask*/,
                               std::uint32_t* error) {
  std::lock_guard<std::mutex> lock(powerMutex);
  const auto it = refusals.find(controlMask);
  if (it != refusals.end()) {
    *error = it->second;
    return false;
  }
  // A refused mask returns before this, so the earlier accepted one stays.
  acceptedControl = controlMask;
  *error = 0;
  return true;
}

std::uint32_t currentPowerThrottlingControl() {
  std::lock_guard<std::mutex> lock(powerMutex);
  return acceptedControl;
}

namespace powerknobs {
void refuseControlMask(std::uint32_t controlMask, std::uint32_t error) {
  std::lock_guard<std::mutex> lock(powerMutex);
  // Zero drops the refusal of this one mask; others stay until reset.
  if (error == 0) refusals.erase(controlMask);
  else refusals[controlMask] = error;
}
void reset() {
  std::lock_guard<std::mutex> lock(powerMutex);
  refusals.clear();
  acceptedControl = 0;
}
}  // namespace powerknobs

}  // namespace halvit::os
