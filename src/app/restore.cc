// Restoring the saved list of the wall signed in to (the list of its
// address): every entry becomes a record, and every entry that is not
// inactive is matched to a live display, device or window and started under
// its old stream id, oldest first.
#include <algorithm>
#include <set>

#include "app/app_controller.h"
#include "app/window_reidentify.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "stream/source_session.h"

namespace halvit {
namespace {

// Two starts that capture the same thing: one display (and region of it),
// window, device or test pattern or file.
bool sameCapture(const SourceOptions& a, const SourceOptions& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case kSourceWindow: return a.hwnd == b.hwnd;
    case kSourceDevice: return a.deviceId == b.deviceId;
    case kSourceSynthetic: return a.syntheticIndex == b.syntheticIndex && a.file == b.file;
    default:
      return a.displayIndex == b.displayIndex && a.region.x == b.region.x && a.region.y == b.region.y &&
             a.region.w == b.region.w && a.region.h == b.region.h;
  }
}

}  // namespace

void AppController::restoreSavedListOfWall(const WallTarget& wall, std::int64_t generation) {
  std::uint64_t choice = 0;
  const std::string scope = savedSourcesScope(nullptr, &choice);
  // The list read must be the wall's own: another chosen since has its own restore.
  if (choice != wall.choice) return;
  const SavedSystem saved = loadSavedSystem(scope);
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
  // records are filled only while it stays in use; the token and the list
  // are its own only over its kept certificate.
  WallTarget wall = wallInUse();
  const std::int64_t generation = restoreGeneration_.load();
  // Without it the list's own address is all that is read.
  holdWallToKeptPin(wall);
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
      // What runs for this wall already keeps its record.
      std::erase_if(sources_, [this](const auto& r) { return !sessions_.count(r.first); });
      parked_.clear();
      parkedScope_.clear();
    }
    for (const SavedSource& entry : entries)
      if (!sources_.count(entry.streamId)) {
        sources_[entry.streamId] = entry;
        ids.insert(entry.streamId);
      }
  }
  restoreStarted_ = true;
  const std::vector<DisplayInfo> displays = ids.empty() ? std::vector<DisplayInfo>{} : services_.listDisplays();
  const std::vector<CaptureDeviceInfo> devices =
      ids.empty() ? std::vector<CaptureDeviceInfo>{} : services_.listCaptureDevices();
  const std::vector<WindowInfo> windows = ids.empty() ? std::vector<WindowInfo>{} : services_.listWindows();
  const bool loose = autoRecoveryMatchMode() == "loose";
  // The claims of what runs already: a saved entry that is one of those
  // sources (shared again while the list could not be read) is that source,
  // not a second one. It is not started, its slot on the wall is given back
  // and the list keeps the live one alone.
  std::set<DisplayClaim> takenDisplays;
  std::set<std::string> takenDevices;
  std::set<WindowHandle> takenWindows;
  std::vector<SourceOptions> live;
  std::vector<SavedSource> restoring;
  {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    for (const auto& [id, session] : sessions_) {
      const SourceOptions& o = session->options;
      live.push_back(o);
      if (o.kind == kSourceDisplay) takenDisplays.insert(displayClaim(o.displayIndex, o.region));
      if (o.kind == kSourceWindow) takenWindows.insert(o.hwnd);
      if (o.kind == kSourceDevice) takenDevices.insert(o.deviceId);
    }
    for (const std::string& id : ids) restoring.push_back(sources_[id]);
  }
  std::vector<std::string> same;
  for (const SavedSource& record : restoring) {
    std::set<DisplayClaim> d;
    std::set<std::string> v;
    std::set<WindowHandle> w;
    const SavedSourceResolution r = resolveSavedSource(record, displays, devices, windows, d, v, w, loose, false);
    if (r.status == 0 &&
        std::any_of(live.begin(), live.end(), [&](const SourceOptions& o) { return sameCapture(o, r.options); }))
      same.push_back(record.streamId);
  }
  if (!same.empty()) {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    for (const std::string& id : same) {
      sources_.erase(id);
      ids.erase(id);
    }
  }
  for (const std::string& id : same) {
    logLine("resume", "saved source " + id + " is a source already live here: not started again");
    wallApi_.releaseSlot(wall, id);
  }
  if (ids.empty()) {
    // The list as it is now, what the run had and what it lacked together.
    if (adding || !same.empty()) saveSources(false);
    ensureAutoRecoveryThread();
    if (!same.empty()) publishState();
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
