// Bringing missing sources back: every 3 s, or at once when kicked, the due
// records are matched to the live displays, devices and windows again and
// started under their old stream ids. Windows that are simply not open are
// looked for on every pass; anything else backs off from 30 s to 5 min, and
// a reconnect the user asked for, or a source its answering wall has not
// given a slot yet, is retried every 10 s. A source waiting for its slot is
// retried whatever started it.
#include <algorithm>
#include <chrono>

#include "app/app_controller.h"
#include "app/window_reidentify.h"
#include "diagnostics/log.h"
#include "stream/source_session.h"

namespace halvit {

namespace {

constexpr auto kRecoveryPeriod = std::chrono::seconds(3);

}  // namespace

void AppController::autoRecoveryLoop() {
  std::unique_lock<std::mutex> lock(autoRecovery_.mutex);
  while (autoRecovery_.running) {
    if (!autoRecovery_.requested && !autoRecovery_.waitFor(lock, kRecoveryPeriod)) return;
    autoRecovery_.requested = false;
    lock.unlock();
    recoveryPass();
    lock.lock();
  }
}

void AppController::recoveryPass() {
  const auto passStart = std::chrono::steady_clock::now();
  const bool recoverAll = autoRecoverMissing();
  // The pass starts the sources of the wall in use as it begins, there only.
  const WallTarget wall = wallInUse();
  std::set<DisplayClaim> takenDisplays;
  std::set<std::string> takenDevices;
  std::set<WindowHandle> takenWindows;
  std::vector<SavedSource> due;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    if (sourcesChoice_ != wall.choice) return;
    for (const auto& [id, session] : sessions_) {
      const SourceOptions& o = session->options;
      if (o.kind == kSourceDisplay) takenDisplays.insert(displayClaim(o.displayIndex, o.region));
      if (o.kind == kSourceWindow) takenWindows.insert(o.hwnd);
      if (o.kind == kSourceDevice) takenDevices.insert(o.deviceId);
    }
    for (const auto& [id, record] : sources_) {
      if (!record.missing || record.disconnected) continue;
      // A source waiting for its slot is the wall's to take, whatever
      // started it: only a capture that went missing waits for the user.
      const auto failed = inactiveReasons_.find(id);
      const std::string reason = failed != inactiveReasons_.end() ? failed->second : std::string();
      if (!recoverAll && !record.pendingConnect && !waitsForSlot(reason)) continue;
      if (sessions_.count(id) || startsInProgress_.count(id)) continue;
      const auto retry = recoveryRetries_.find(id);
      if (retry != recoveryRetries_.end() && retry->second.nextAttempt > passStart) continue;
      due.push_back(record);
    }
  }
  if (due.empty()) return;

  const auto needs = [&due](const char* kind) {
    return std::any_of(due.begin(), due.end(), [kind](const SavedSource& r) { return r.kind == kind; });
  };
  const std::vector<DisplayInfo> displays = needs("display") ? services_.listDisplays()
                                                             : std::vector<DisplayInfo>{};
  const std::vector<CaptureDeviceInfo> devices =
      needs("device") ? services_.listCaptureDevices() : std::vector<CaptureDeviceInfo>{};
  const std::vector<WindowInfo> windows =
      needs("window") ? services_.listWindows() : std::vector<WindowInfo>{};
  const bool loose = autoRecoveryMatchMode() == "loose";

  for (const SavedSource& record : due) {
    int attempts = 0;
    {
      std::lock_guard<std::mutex> lock(sessionsMutex_);
      if (const auto it = recoveryRetries_.find(record.streamId); it != recoveryRetries_.end())
        attempts = it->second.attempts;
    }
    SavedSourceResolution r = resolveSavedSource(record, displays, devices, windows, takenDisplays,
                                                 takenDevices, takenWindows, loose, attempts == 0);
    if (r.status == 0 && resumeSavedSource(wall, record.streamId, r.options)) continue;
    if (r.status == 1 && loose && !r.candidates.empty()) {
      r.options.hwnd = r.candidates.front().hwnd;
      logLine("resume", "runtime auto-pick (Application mode): '" + record.window.title + "'");
      if (resumeSavedSource(wall, record.streamId, r.options)) continue;
    }
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    const auto failed = inactiveReasons_.find(record.streamId);
    const bool wallAnswers = failed != inactiveReasons_.end() && waitsForSlotOfAWallThatAnswers(failed->second);
    scheduleNextAttempt(recoveryRetries_[record.streamId], record.kind == "window" && r.status == 2,
                        record.pendingConnect || wallAnswers, std::chrono::steady_clock::now());
  }
}

std::map<std::string, RecoveryRetry> AppController::recoveryRetries() {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  return recoveryRetries_;
}

void AppController::kickAutoRecovery() {
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [id, record] : sources_)
      if (record.missing && !record.disconnected) recoveryRetries_[id].nextAttempt = now;
  }
  ensureAutoRecoveryThread();
  wakeAutoRecovery();
}

}  // namespace halvit
