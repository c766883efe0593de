// Watching the machine's memory and load: entries in the event log when
// either crosses its line, and the "load" event for the UI.
#include <chrono>
#include <vector>

#include "app/app_controller.h"
#include "app/sessions_lock.h"
#include "diagnostics/events.h"
#include "stream/source_session.h"

namespace halvit {

// Runs one cycle per period until running is cleared. The watch outlives the cycles because its
// streaks of samples build up across them.
void AppController::systemMonitorLoop() {
  // Without performance counters the samples are never valid; memory is
  // still watched.
  std::unique_ptr<ISystemLoadMonitor> monitor = services_.makeSystemLoadMonitor();
  SystemWatch watch;
  std::unique_lock<std::mutex> lock(systemMonitor_.mutex);
  for (;;) {
    // Counted from the end of the previous cycle, so a slow cycle delays the next one instead of
    // causing a burst. The first cycle comes one period after the start.
    const auto next = std::chrono::steady_clock::now() + services_.systemMonitorPeriod;
    // The predicate ignores spurious wakes and sees a stop that was set before the wait began.
    systemMonitor_.wake.wait_until(lock, next, [this] { return !systemMonitor_.running; });
    if (!systemMonitor_.running) return;
    // The cycle samples, logs and takes sessionsMutex_; with this mutex free meanwhile, a stop can
    // be set without waiting for it.
    lock.unlock();
    systemMonitorCycle(watch, monitor.get());
    lock.lock();
  }
}

void AppController::systemMonitorCycle(SystemWatch& watch, ISystemLoadMonitor* monitor) {
  const MemorySnapshot memory = services_.readMemorySnapshot();
  if (memory.valid) {
    switch (watch.observeMemory(memory.memoryLoadPercent)) {
      case SystemWatch::Change::entered:
        emitEvent("system.memory_low", "lifecycle", "warn", memoryLowMessage(memory),
                  memorySnapshotJson(memory), "", "");
        break;
      case SystemWatch::Change::left:
        emitEvent("system.memory_ok", "lifecycle", "info", memoryRecoveredMessage(memory),
                  memorySnapshotJson(memory), "", "");
        break;
      case SystemWatch::Change::none:
        break;
    }
  }

  if (!monitor) return;
  const LoadSample load = monitor->sample();
  // An invalid sample touches neither streak: two hot samples, an invalid one and a third hot one
  // still enter heavy load.
  if (!load.cpuValid) return;
  switch (watch.observeLoad(load)) {
    case SystemWatch::Change::entered:
      emitEvent("system.load_high", "lifecycle", "warn", loadHighMessage(load),
                loadFieldsJson(load), "", "");
      break;
    case SystemWatch::Change::left:
      emitEvent("system.load_normal", "lifecycle", "info", "system load back to normal",
                loadFieldsJson(load), "", "");
      break;
    case SystemWatch::Change::none:
      break;
  }
  const std::string bottleneck = loadBottleneck(load);

  std::size_t live = 0;
  std::vector<std::string> reduced;
  {
    SessionsLock lock(sessionsMutex_);
    live = sessions_.size();
    // Streams are listed only under heavy load, so reduced stays empty otherwise.
    if (watch.heavy()) {
      for (const auto& [id, session] : sessions_) {
        if (!session->transport || !session->isConnected() || session->isPrivate.load()) continue;
        if (isReducedSize(session->encodeWidth(), session->encodeHeight(),
                          session->captureWidth(), session->captureHeight()))
          reduced.push_back(id);
      }
    }
  }
  // The sessions lock is released by now, so the send does not hold it. A due key is recorded as
  // it is checked, so the publish must follow.
  if (watch.loadEventDue(loadChangeKey(watch.heavy(), bottleneck, live, reduced), live > 0))
    publishLoad(watch.heavy(), bottleneck, roundPercent(load.cpuPercent), gpuPercentOf(load),
                reduced);
}

}  // namespace halvit
