/*
 * Sleeps one period at a time on a background thread and compares how long each period really took
 * with how long it should have taken. Two clocks time the same period: the larger reading gives
 * the lost time, and the gap between them tells a suspended machine from a starved process. A
 * period over the threshold becomes one event, built by a function that depends on its arguments
 * alone. The mutex guards the thread's life cycle and is released while measuring and reporting.
 */
#include "diagnostics/stall_watchdog.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "diagnostics/events.h"

namespace halvit {
namespace {

std::mutex gMutex;
std::condition_variable gWake;
bool gRunning = false;  // guarded by gMutex
bool gStop = false;     // guarded by gMutex
std::thread gThread;    // guarded by gMutex

std::int64_t clockNs(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void runStallWatchdog(StallWatchdogOptions options, StallWatchdogSources sources) {
  using Clock = std::chrono::steady_clock;
  // The baseline for a stall in the very first period.
  MemorySnapshot before = sources.readMemory();
  std::unique_lock lock(gMutex);
  while (!gStop) {
    const std::int64_t t0 = sources.steadyNs();
    const std::int64_t w0 = sources.suspendAwareNs();
    auto deadline = Clock::now();
    // A period below 1 ms leaves the deadline at now, so the wait is skipped; a period too long
    // for the clock is capped at its maximum.
    if (options.periodMs >= 1) {
      const auto room = Clock::time_point::max() - deadline;
      const auto period = std::chrono::milliseconds(options.periodMs);
      deadline = period < room ? deadline + period : Clock::time_point::max();
    }
    // Looping absorbs spurious wake-ups, and waits of at most a day keep a far deadline from
    // overflowing the wait.
    while (!gStop && Clock::now() < deadline)
      gWake.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::hours(24)));
    if (gStop) break;  // an interrupted period is never measured
    lock.unlock();

    const std::int64_t steadyMs = (sources.steadyNs() - t0) / 1'000'000;
    const std::int64_t wallMs = (sources.suspendAwareNs() - w0) / 1'000'000;
    const std::int64_t lostMs = std::max(steadyMs, wallMs) - options.periodMs;
    if (lostMs < options.lostThresholdMs) {
      // Each quiet period renews the baseline, so an event compares against the figures from just
      // before its stall.
      before = sources.readMemory();
    } else {
      const MemorySnapshot after = sources.readMemory();
      if (auto event = stallEvent(options, steadyMs, wallMs, before, after))
        emitEvent("process.stalled", "lifecycle", "warn", event->message, event->fields, "", "");
      before = after;
    }
    lock.lock();
  }
}

}  // namespace

StallWatchdogSources systemStallSources() {
  return {[] { return clockNs(CLOCK_MONOTONIC); }, [] { return clockNs(CLOCK_BOOTTIME); },
          [] { return readMemorySnapshot(); }};
}

std::string formatSeconds(std::int64_t ms) {
  // Adding 50 rounds to the nearest tenth and carries into the seconds: 1960 becomes 2010, so
  // whole is 2, tenth is 20 - 20 = 0 and the text "2.0".
  const std::int64_t t = ms + 50;
  const std::int64_t whole = t / 1000;
  const std::int64_t tenth = t / 100 - whole * 10;
  return std::to_string(whole) + "." + std::to_string(tenth);
}

std::optional<StallEvent> stallEvent(const StallWatchdogOptions& options, std::int64_t steadyMs,
                                     std::int64_t wallMs, const MemorySnapshot& before,
                                     const MemorySnapshot& after) {
  const std::int64_t lostMs = std::max(steadyMs, wallMs) - options.periodMs;
  if (lostMs < options.lostThresholdMs) return std::nullopt;
  // With the default options, steadyMs 1005 and wallMs 9005 lose 8005 ms; the clocks differ by
  // 8000, so the machine was suspended. Had both read 9005, the difference would be 0 and the
  // cause CPU starvation.
  const bool suspended = wallMs - steadyMs >= options.suspendThresholdMs;
  StallEvent event;
  event.fields = {{"expectedMs", options.periodMs},
                  {"steadyMs", steadyMs},
                  {"wallMs", wallMs},
                  {"lostMs", lostMs},
                  {"cause", suspended ? "machine-suspended" : "cpu-starved"}};
  std::string memory;
  if (after.valid) {
    const auto percent = static_cast<std::int64_t>(after.memoryLoadPercent + 0.5);
    event.fields["memPercent"] = percent;
    event.fields["availPhysMB"] = after.availPhysMB;
    event.fields["workingSetMB"] = after.workingSetMB;
    event.fields["commitUsedMB"] = after.commitUsedMB;
    event.fields["commitLimitMB"] = after.commitLimitMB;
    memory = "; memory " + std::to_string(percent) + "% used, " + std::to_string(after.availPhysMB) +
             " MB free";
  }
  if (before.valid) {
    event.fields["availPhysMBBefore"] = before.availPhysMB;
    event.fields["workingSetMBBefore"] = before.workingSetMB;
  }
  event.message = "process lost " + formatSeconds(lostMs) + "s of wall time (" +
                  (suspended ? "machine was suspended" : "starved of CPU") + memory + ")";
  return event;
}

void startStallWatchdog(const StallWatchdogOptions& options) {
  startStallWatchdog(options, systemStallSources());
}

void startStallWatchdog(const StallWatchdogOptions& options, StallWatchdogSources sources) {
  std::lock_guard lock(gMutex);
  if (gRunning) return;
  gStop = false;
  gThread = std::thread(runStallWatchdog, options, std::move(sources));
  // Set only after the thread exists: if its constructor throws, the flag stays false and a later
  // start can try again.
  gRunning = true;
}

void stopStallWatchdog() {
  std::thread thread;
  {
    std::lock_guard lock(gMutex);
    if (!gRunning) return;
    gStop = true;
    thread = std::move(gThread);
  }
  // The join must happen without gMutex, because the watchdog has to retake it before it can see
  // gStop and leave.
  gWake.notify_all();
  if (thread.joinable()) thread.join();
  std::lock_guard lock(gMutex);
  gRunning = false;
}

}  // namespace halvit
