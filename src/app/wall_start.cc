// Bringing a stream that has a record onto the wall: a renderer slot from
// the wall's server, a session for it, and the record brought up to date.
// A stream keeps its id and its slot across restarts; the wall places the
// tile by id, so new content shows where the old did.
#include <optional>
#include <utility>

#include "app/app_controller.h"
#include "app/sessions_lock.h"
#include "diagnostics/page_text.h"
#include "stream/source_session.h"

namespace halvit {

SavedSource AppController::makeSourceRecord(const std::string& streamId,
                                            const SourceOptions& options) {
  std::optional<WindowInfo> window;
  if (options.kind == kSourceWindow) {
    for (WindowInfo& w : services_.listWindows())
      if (w.hwnd == options.hwnd) {
        window = std::move(w);
        break;
      }
  }
  SavedSource record = makeSavedSource(streamId, options, window ? &*window : nullptr, nullptr);
  if (options.kind == kSourceDisplay) {
    for (const DisplayInfo& d : services_.listDisplays())
      if (d.index == options.displayIndex) {
        record.displayName = d.name;
        break;
      }
  }
  return record;
}

bool AppController::reserveAndSpawn(const WallTarget& wall, const std::string& streamId,
                                    const SourceOptions& options) {
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    if (sessions_.count(streamId) || startsInProgress_.count(streamId)) return false;
    startsInProgress_.insert(streamId);
  }
  // Taken out again however this ends, or the id could never start again.
  struct StartDone {
    AppController& c;
    const std::string& id;
    ~StartDone() {
      std::lock_guard<std::mutex> lock(c.sessionsMutex_);
      c.startsInProgress_.erase(id);
    }
  } done{*this, streamId};
  bool started = false;
  bool reserved = true;
  if (!wall.host.empty()) {
    const SlotReservation slot = wallApi_.reserveSlot(wall, streamId, sourceTypeForKind(options.kind));
    // No answer to this one request: the wall is offline only when it
    // answers nothing (a wall that holds its slot requests still answers).
    const bool answers =
        slot.httpStatus != 0 || (wallReachable_.load() && sameWall(wall) && wallApi_.fetchSourceConfig(wall).ok);
    // Left while the wall answered: neither its answer nor the start is the
    // wall in use's.
    if (!sameWall(wall)) return false;
    if (!slot.ok) {
      reserved = false;
      // A server error is the wall failing this request, not refusing the
      // source: it is asked again, as a request it left unanswered.
      const std::string reason = !answers                             ? "offline"
                                 : slot.httpStatus == 0              ? "unanswered"
                                 : slot.reason == "slot_unavailable" ? "noslot"
                                 : slot.httpStatus >= 500            ? "unanswered"
                                                                      : "error";
      {
        std::lock_guard<std::mutex> lock(sessionsMutex_);
        inactiveReasons_[streamId] = reason;
      }
      setWallReachable(answers);
    } else {
      setWallReachable(true);
    }
  }
  if (reserved) {
    started = spawnSession(wall, streamId, options);
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    if (started)
      inactiveReasons_.erase(streamId);
    else
      inactiveReasons_[streamId] = "error";
  }
  return started;
}

bool AppController::resumeSavedSource(const WallTarget& wall, const std::string& streamId,
                                      const SourceOptions& options) {
  if (!reserveAndSpawn(wall, streamId, options)) return false;
  SavedSource record = makeSourceRecord(streamId, options);
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    // Parked by a switch since it was filed: the record stays the wall left's.
    if (sourcesChoice_ != wall.choice) return false;
    if (const auto it = sources_.find(streamId); it != sources_.end())
      record.createdAt = it->second.createdAt;
    record.missing = record.pendingConnect = record.disconnected = false;
    sources_[streamId] = std::move(record);
    recoveryRetries_.erase(streamId);
  }
  saveSources(false);
  logToUi("info",
          fillPageText("resumed '{label}' ({id})", {{"label", options.label}, {"id", streamId}}));
  publishState();
  return true;
}

bool AppController::restartSource(const WallTarget& wall, const std::string& streamId,
                                  const SourceOptions& options) {
  std::unique_ptr<SourceSession> old;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    if (sourcesChoice_ != wall.choice) return false;
    const auto live = sessions_.find(streamId);
    if (!sources_.count(streamId) && live == sessions_.end()) return false;
    if (live != sessions_.end()) {
      old = std::move(live->second);
      sessions_.erase(live);
    }
  }
  // Stopped here, outside the lock; the slot stays reserved for the same id.
  old.reset();

  SavedSource record = makeSourceRecord(streamId, options);
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    if (sourcesChoice_ != wall.choice) return false;
    if (const auto it = sources_.find(streamId); it != sources_.end())
      record.createdAt = it->second.createdAt;
    record.missing = record.pendingConnect = true;
    sources_[streamId] = std::move(record);
    recoveryRetries_[streamId] = RecoveryRetry{};
  }
  saveSources(false);
  publishState();

  if (resumeSavedSource(wall, streamId, options)) {
    logToUi("info", fillPageText("reconnected '{label}' on {codec}",
                                 {{"label", options.label}, {"codec", resolveCodec(options)}}));
    return true;
  }
  ensureAutoRecoveryThread();
  return false;
}

std::map<std::string, SavedSource> AppController::sourceRecords() {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  return sources_;
}

std::map<std::string, std::string> AppController::inactiveReasons() {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  return inactiveReasons_;
}

void AppController::insertSourceRecordForTest(const SavedSource& record,
                                              const std::string& reason) {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  sources_[record.streamId] = record;
  if (!reason.empty()) inactiveReasons_[record.streamId] = reason;
}

std::vector<std::string> AppController::liveStreamIds() {
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  std::vector<std::string> ids;
  for (const auto& [id, session] : sessions_) ids.push_back(id);
  return ids;
}

}  // namespace halvit
