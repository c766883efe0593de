// Stopping, reconnecting, renaming and adjusting sources that already exist.
// Maps change under the sessions lock; sessions are stopped, slots released,
// the list saved and the "state" event built only after it is released.
#include <thread>
#include <vector>

#include "app/app_controller.h"
#include "app/sessions_lock.h"
#include "diagnostics/page_text.h"
#include "stream/source_session.h"

namespace halvit {

void AppController::stopSource(const std::string& streamId) {
  // The slot is released at the wall whose source this is.
  const WallTarget wall = wallInUse();
  bool ours;
  std::unique_ptr<SourceSession> session;
  bool hadRecord = false;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    ours = sourcesChoice_ == wall.choice;
    if (const auto it = sessions_.find(streamId); it != sessions_.end()) {
      session = std::move(it->second);
      sessions_.erase(it);
    }
    hadRecord = sources_.erase(streamId) > 0;
    recoveryRetries_.erase(streamId);
    inactiveReasons_.erase(streamId);
  }
  if (!session && !hadRecord) {
    logToUi("error", fillPageText("no such source: {id}", {{"id", streamId}}));
    return;
  }
  publishState();
  session.reset();
  // A source without a session (missing, waiting, inactive) may still hold its slot.
  if (ours) wallApi_.releaseSlot(wall, streamId);
  saveSources(false);
  logToUi("info", fillPageText("stopped {id}", {{"id", streamId}}));
  kickAutoRecovery();
}

void AppController::stopAllSources() {
  // No recovery pass may start a session while the sources are removed.
  stopAutoRecovery();
  const WallTarget wall = wallInUse();
  bool ours;
  std::set<std::string> ids;
  std::vector<std::unique_ptr<SourceSession>> stopping;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    ours = sourcesChoice_ == wall.choice;
    for (auto& [id, session] : sessions_) {
      ids.insert(id);
      stopping.push_back(std::move(session));
    }
    for (const auto& [id, record] : sources_) ids.insert(id);
    sessions_.clear();
    sources_.clear();
    recoveryRetries_.clear();
    inactiveReasons_.clear();
  }
  if (ids.empty()) {
    logToUi("info", pageText("remove all: no sources"));
    return;
  }
  publishState();
  stopInParallel(stopping);
  if (ours)
    for (const std::string& id : ids) wallApi_.releaseSlot(wall, id);
  saveSources(false);
  logToUi("info",
          fillPageText("removed all sources ({count})", {{"count", std::to_string(ids.size())}}));
}

void AppController::reconnectSource(const std::string& streamId) {
  std::string label;
  {
    std::unique_lock<std::mutex> lock(sessionsMutex_);
    const auto it = sources_.find(streamId);
    if (it == sources_.end()) {
      lock.unlock();
      logToUi("error", fillPageText("reconnectSource: no such source: {id}", {{"id", streamId}}));
      return;
    }
    // Only a source the wall removed needs the user to bring it back.
    if (!it->second.disconnected) return;
    it->second.disconnected = false;
    it->second.missing = true;
    it->second.pendingConnect = true;
    recoveryRetries_[streamId] = RecoveryRetry{};
    label = it->second.label;
  }
  logToUi("info",
          fillPageText("reconnecting '{label}' - matching its capture again", {{"label", label}}));
  saveSources(false);
  publishState();
  ensureAutoRecoveryThread();
  wakeAutoRecovery();
}

void AppController::renameSource(const std::string& streamId, const std::string& label) {
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    if (const auto it = sources_.find(streamId); it != sources_.end()) {
      it->second.label = label;
      found = true;
    }
    if (const auto it = sessions_.find(streamId); it != sessions_.end()) {
      SourceSession& session = *it->second;
      session.options.label = label;
      if (session.transport) session.transport->renameStream(label, "");
      found = true;
    }
  }
  if (!found) {
    logToUi("error", fillPageText("renameSource: no such source: {id}", {{"id", streamId}}));
    return;
  }
  saveSources(false);
  logToUi("info",
          fillPageText("renamed source {id} -> '{label}'", {{"id", streamId}, {"label", label}}));
  publishState();
}

void AppController::setPrivacyAll(bool on) {
  {
    // setPrivate raises the session's state callback on this thread; the
    // SessionsLock lets that callback see the lock is held and not take it.
    SessionsLock lock(sessionsMutex_);
    privacyAll_ = on;
    for (auto& [id, session] : sessions_) session->setPrivate(on);
  }
  logToUi("info", on ? pageText("PRIVACY ON - all sources private (mask)")
                     : pageText("privacy off - all sources live"));
  publishState();
}

// Runs with sessionsMutex held (withSource). A cap whose value is not a
// number is refused with an error line; the other cap still applies.
void AppController::applyQuality(SourceSession& session, const nlohmann::json& command) {
  const auto apply = [&](const char* key, void (WebRtcTransport::*set)(int)) {
    const auto it = command.find(key);
    if (it == command.end()) return;
    if (!it->is_number()) {
      logToUi("error", fillPageText("setQuality: {key} must be a number", {{"key", key}}));
      return;
    }
    // Out-of-range doubles would be undefined when cast: clamp first.
    const double raw = it->get<double>();
    const int value = raw >= 1e9 ? 1000000000 : raw <= -1e9 ? -1000000000 : static_cast<int>(raw);
    if (session.transport) (session.transport.get()->*set)(value);
  };
  apply("maxBitrateKbps", &WebRtcTransport::setMaxBitrateKbps);
  apply("maxFps", &WebRtcTransport::setMaxFps);
}

}  // namespace halvit
