// Keeping "sessions.json" in step with the per-stream records: the current
// wall's list, refreshed from the live sessions, after every change to the
// sources and, marked clean, at an orderly end. A failed write is logged; a
// file that does not read is said, and the list waits for it in memory.
#include <optional>

#include "app/app_controller.h"
#include "diagnostics/page_text.h"
#include "stream/source_session.h"

namespace halvit {

void AppController::saveSources(bool cleanShutdown) {
  if (!restoreStarted_.load()) {
    // Nothing known yet: the list on disk is the one a restore will read.
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    if (sources_.empty()) return;
  }
  std::string hostHint;
  std::uint64_t choice = 0;
  const std::string scope = savedSourcesScope(&hostHint, &choice);

  bool liveWindow = false;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    for (const auto& [id, record] : sources_)
      if (record.kind == "window" && sessions_.count(id)) liveWindow = true;
  }
  const std::vector<WindowInfo> windows =
      liveWindow ? services_.listWindows() : std::vector<WindowInfo>{};

  SavedSystem system;
  system.cleanShutdown = cleanShutdown;
  system.hostHint = hostHint;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    // The records are another wall's than the scope read: the switch between
    // saved the list of the wall left, and the next change saves this one's.
    if (sourcesChoice_ != choice) return;
    for (const auto& [id, record] : sources_) {
      const auto live = sessions_.find(id);
      if (live == sessions_.end()) {
        system.entries.push_back(record);
        continue;
      }
      const SourceOptions& options = live->second->options;
      const WindowInfo* window = nullptr;
      if (options.kind == kSourceWindow)
        for (const WindowInfo& w : windows)
          if (w.hwnd == options.hwnd) window = &w;
      SavedSource entry = makeSavedSource(id, options, window, &record);
      entry.missing = false;
      system.entries.push_back(std::move(entry));
    }
  }
  // A list that cannot be written must not vanish in silence: the previous
  // file stays, and every later change writes the whole list again. Over a
  // file that does not read, the list waits for it, and that is said once.
  // (Without an application folder nothing is kept, by design.)
  if (saveSavedSystem(scope, system) || sessionsFilePath().empty()) return;
  if (!savedSourcesFileReads())
    sayKeptFileProblems();
  else
    logToUi("error",
            fillPageText("could not save the sources to {path} - the next change tries again",
                         {{"path", sessionsFilePath()}}));
}

void AppController::onSessionEnding() {
  if (sessionEndSaved_.exchange(true)) return;
  logToUi("info",
          pageText("session ending (logoff / restart / shutdown) - saving clean shutdown marker"));
  saveSources(true);
}

}  // namespace halvit
