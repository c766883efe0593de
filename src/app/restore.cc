// Restoring the saved list of the wall signed in to, after carrying over a
// list saved under its address or its previous identity: every entry becomes a
// record, and every entry that is not inactive is matched to a live display,
// device or window and started under its old stream id, oldest first.
#include <algorithm>
#include <set>

#include "app/app_controller.h"
#include "app/window_reidentify.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"

namespace halvit {

void AppController::restoreSavedListOfWall(const WallTarget& wall, std::int64_t generation) {
  std::string hostHint;
  std::uint64_t choice = 0;
  const std::string scope = savedSourcesScope(&hostHint, &choice);
  // The list read must be the wall's own: another chosen since has its own restore.
  if (choice != wall.choice) return;
  // Sources saved while only the address was known belong to the wall itself.
  if (!hostHint.empty()) moveSavedSources("host:" + hostHint, scope);
  SavedSystem saved = loadSavedSystem(scope);
  if (saved.entries.empty() && !hostHint.empty()) {
    // A wall that came back with a new identity: its old list, when there is
    // exactly one at the same address, is this wall's.
    const std::vector<std::string> others = savedScopesForHost(hostHint, scope);
    if (others.size() == 1 && moveSavedSources(others[0], scope)) {
      saved = loadSavedSystem(scope);
      logToUi("info",
              fillPageText("the Halvit Deck System at {host} has a new identity - carried over "
                           "{count} saved source(s) from its previous one",
                           {{"host", hostHint}, {"count", std::to_string(saved.entries.size())}}));
    } else if (others.size() > 1) {
      std::string names;
      for (const auto& other : others) names += (names.empty() ? "" : ", ") + other;
      logToUi("warn",
              fillPageText("more than one saved source list was last used at {host} ({names}) - "
                           "not adopting any automatically",
                           {{"host", hostHint}, {"names", names}}));
    }
  }
  // A list that cannot be read is said; what it holds is restored once it
  // reads again (the supervisor looks at every pass).
  const bool unread = !savedSourcesFileReads();
  savedListUnread_ = unread;
  if (unread) sayKeptFileProblems();
  // A list written by anything but an orderly end means the last run crashed.
  restoreSavedSources(wall, generation, saved.entries,
                      !saved.entries.empty() && !saved.cleanShutdown);
}

void AppController::restoreWhatTheUnreadListHeld() {
  // One reading of the wall in use: the list read is that wall's, and the
  // records are filled only while it stays in use.
  const WallTarget wall = wallInUse();
  const std::int64_t generation = restoreGeneration_.load();
  std::uint64_t choice = 0;
  const std::string scope = savedSourcesScope(nullptr, &choice);
  if (choice != wall.choice) return;
  const SavedSystem saved = loadSavedSystem(scope);
  restoreSavedSources(wall, generation, saved.entries, false, true);
}

void AppController::restoreSavedSources(const WallTarget& wall, std::int64_t generation,
                                        const std::vector<SavedSource>& entries, bool previousRunUnclean,
                                        bool adding) {
  std::set<std::string> ids;  // the records this restore starts
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    // Parked or switched meanwhile: the records are no longer this wall's to fill.
    if (sourcesChoice_ != wall.choice || restoreGeneration_.load() != generation) return;
    if (!adding) {
      sources_.clear();
      parked_.clear();
      parkedScope_.clear();
    }
    for (const SavedSource& entry : entries)
      if (!adding || !sources_.count(entry.streamId)) {
        sources_[entry.streamId] = entry;
        ids.insert(entry.streamId);
      }
  }
  restoreStarted_ = true;
  if (ids.empty()) {
    // The list as it is now, what the run had and what it lacked together.
    if (adding) saveSources(false);
    ensureAutoRecoveryThread();
    return;
  }
  publishState();
  const std::string count = std::to_string(ids.size());
  logToUi("info",
          previousRunUnclean
              ? fillPageText("restoring {count} saved capture(s) - previous run did not exit "
                             "cleanly",
                             {{"count", count}})
              : fillPageText("restoring {count} saved capture(s)", {{"count", count}}));

  const std::vector<DisplayInfo> displays = services_.listDisplays();
  const std::vector<CaptureDeviceInfo> devices = services_.listCaptureDevices();
  const std::vector<WindowInfo> windows = services_.listWindows();
  std::set<int> takenDisplays;
  std::set<std::string> takenDevices;
  std::set<WindowHandle> takenWindows;
  const bool loose = autoRecoveryMatchMode() == "loose";

  std::vector<std::string> notes;
  std::vector<SavedSource> records;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    // A region saved without the size it was drawn on takes the display's size now.
    for (auto& [id, record] : sources_) {
      if (!ids.count(id)) continue;
      if (record.kind != "display" || record.crop.w <= 0 || record.crop.h <= 0) continue;
      if (record.crop.refW > 0 && record.crop.refH > 0) continue;
      const DisplayInfo* found = nullptr;
      if (!record.displayName.empty())
        for (const DisplayInfo& d : displays)
          if (d.name == record.displayName) {
            found = &d;
            break;
          }
      if (!found)
        for (const DisplayInfo& d : displays)
          if (d.index == record.displayIndex) {
            found = &d;
            break;
          }
      if (!found) continue;
      record.crop.refW = found->width;
      record.crop.refH = found->height;
      notes.push_back(
          fillPageText("region '{label}' had no reference resolution - adopting the "
                       "display's current {width}x{height}",
                       {{"label", record.label},
                        {"width", std::to_string(found->width)},
                        {"height", std::to_string(found->height)}}));
    }
    for (const auto& [id, record] : sources_)
      if (ids.count(id)) records.push_back(record);
  }
  // Each note is a page text, filled in where it is written.
  for (const std::string& note : notes) logToUi("info", note);
  std::stable_sort(records.begin(), records.end(),
                   [](const SavedSource& a, const SavedSource& b) { return a.createdAt < b.createdAt; });

  const auto markMissing = [this](const std::string& id) {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    if (const auto it = sources_.find(id); it != sources_.end()) it->second.missing = true;
  };
  for (const SavedSource& record : records) {
    if (!restoreArmed_.load() || restoreGeneration_.load() != generation) {
      logToUi("info", pageText("restore canceled - signed out"));
      return;
    }
    if (record.disconnected) {
      markMissing(record.streamId);
      continue;
    }
    SavedSourceResolution r = resolveSavedSource(record, displays, devices, windows, takenDisplays,
                                                 takenDevices, takenWindows, loose, true);
    if (r.status == 0) {
      if (!resumeSavedSource(wall, record.streamId, r.options)) markMissing(record.streamId);
    } else if (r.status == 1 && !r.candidates.empty()) {
      r.options.hwnd = r.candidates.front().hwnd;
      logLine("resume", "auto-pick (Application mode): '" + record.window.title + "'");
      if (!resumeSavedSource(wall, record.streamId, r.options)) markMissing(record.streamId);
    } else {
      markMissing(record.streamId);
    }
  }
  saveSources(false);
  ensureAutoRecoveryThread();
  publishState();
}

}  // namespace halvit
