// What a running session reports from its own threads: the wall removed the
// stream or the capture ended (a refused token or protocol is handled with
// the wall connection, wall_session.cc). Each arrives on a worker of its
// own, because destroying the session joins the thread that raised it.
#include "app/app_controller.h"
#include "diagnostics/page_text.h"
#include "stream/source_session.h"

namespace halvit {

// The source turns inactive: kept with its placement, never recovered until
// the user reconnects it. The wall already dropped the stream, so its slot
// is not released.
void AppController::onSourceRemovedOnWall(const std::string& streamId) {
  std::unique_ptr<SourceSession> session;
  std::string label;
  bool hadRecord = false;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    if (const auto it = sessions_.find(streamId); it != sessions_.end()) {
      session = std::move(it->second);
      sessions_.erase(it);
      label = session->options.label;
    }
    if (const auto it = sources_.find(streamId); it != sources_.end()) {
      hadRecord = true;
      label = it->second.label;
      it->second.missing = true;
      it->second.pendingConnect = false;
      it->second.disconnected = true;
    }
    recoveryRetries_.erase(streamId);
    inactiveReasons_.erase(streamId);
  }
  if (!session && !hadRecord) return;
  publishState();
  session.reset();
  logToUi("info",
          fillPageText("'{label}' removed on the Halvit Deck System - now Inactive (kept here "
                       "so its saved placement can be restored)",
                       {{"label", label}}));
  saveSources(false);
  kickAutoRecovery();
}

// The capture ended: the source searches for its target again while the
// wall keeps its slot, so recovery brings back the same stream.
void AppController::onSourceLost(const std::string& streamId) {
  std::unique_ptr<SourceSession> session;
  std::string label;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    const auto it = sessions_.find(streamId);
    if (it == sessions_.end()) return;
    session = std::move(it->second);
    sessions_.erase(it);
    label = session->options.label;
    if (const auto record = sources_.find(streamId); record != sources_.end())
      record->second.missing = true;
    recoveryRetries_[streamId] = RecoveryRetry{};
  }
  session.reset();
  logToUi("info", fillPageText("source lost - '{label}' is now Searching (renderer slot held)",
                               {{"label", label}}));
  saveSources(false);
  publishState();
}

}  // namespace halvit
