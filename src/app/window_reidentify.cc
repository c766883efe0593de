// Re-identifying saved displays, devices and windows.
#include "app/window_reidentify.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "diagnostics/log.h"

namespace halvit {

namespace {

// Lower-case digits without the 0x prefix, which the log texts add; 24 bytes hold the 16 digits of
// the largest value and the terminator.
std::string hex(std::uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
  return buf;
}

// Fills in a strict match and logs it. "Pass 1" in the log stands for the strict stage as a whole;
// which of its five tests hit is told by `pass` and `passName`.
void logWindowMatch(WindowMatch& match, const SavedWindow& saved, WindowHandle hwnd, int pass,
                    const char* name) {
  match.found = true;
  match.hwnd = hwnd;
  match.pass = pass;
  match.passName = name;
  logLine("resume", "[Pass 1 - " + match.passName + "] '" + saved.title + "' (" + saved.process +
                        ", window 0x" + hex(saved.hwnd) + ") -> matched window 0x" + hex(hwnd));
}

}  // namespace

// Runs the strict tests from strongest to weakest, each over all free windows before the next
// begins, so a strong match late in the list beats a weak one early in it. Loose candidates are
// gathered only when all five fail, and they leave `found` false.
WindowMatch reidentifyWindow(const SavedSource& record, const std::vector<WindowInfo>& windows,
                             const std::set<WindowHandle>& takenWindows, bool loose,
                             bool logNoMatch) {
  const SavedWindow& saved = record.window;
  WindowMatch match;
  std::vector<const WindowInfo*> eligible;
  // Claimed windows drop out before any counting: of two windows with the saved title, one already
  // taken, the other counts as the only one and can match by title alone.
  for (const WindowInfo& w : windows)
    if (!takenWindows.count(w.hwnd)) eligible.push_back(&w);

  for (const WindowInfo* w : eligible)
    if (w->hwnd == saved.hwnd && w->title == saved.title) {
      logWindowMatch(match, saved, w->hwnd, 1, "Title+Window");
      return match;
    }
  // A title can change while its window lives on, so the same handle is accepted under another
  // title if the process agrees.
  for (const WindowInfo* w : eligible)
    if (w->hwnd == saved.hwnd && w->processName == saved.process) {
      logWindowMatch(match, saved, w->hwnd, 2, "Window+Process");
      return match;
    }
  for (const WindowInfo* w : eligible) {
    // All four edges are compared, not just the corner, so a resized window fails too. Saved x 100
    // and width 800 against live x 108 and width 804: the left edge is 8 off, but the right is 912
    // against 900, 12 off, so it is not near.
    const bool near = std::abs(w->x - saved.x) <= 10 && std::abs(w->y - saved.y) <= 10 &&
                      std::abs((w->x + w->width) - (saved.x + saved.w)) <= 10 &&
                      std::abs((w->y + w->height) - (saved.y + saved.h)) <= 10;
    if (w->processName == saved.process && near) {
      logWindowMatch(match, saved, w->hwnd, 3, "Process+Position");
      return match;
    }
  }
  // Distance is measured between centres: x 100 and width 800 give a centre of 500.
  const double cx = saved.x + saved.w * 0.5, cy = saved.y + saved.h * 0.5;
  const WindowInfo* nearest = nullptr;
  double best = 1e18;
  int sameTitle = 0;
  const WindowInfo* onlyTitle = nullptr;
  for (const WindowInfo* w : eligible) {
    if (w->title != saved.title) continue;
    ++sameTitle;
    onlyTitle = w;
    const double d = std::hypot(w->x + w->width * 0.5 - cx, w->y + w->height * 0.5 - cy);
    if (d < best) {
      best = d;
      nearest = w;
    }
  }
  // Exactly 200 pixels still counts. Of two windows equally far away the earlier one is kept, as
  // only a smaller distance replaces it.
  if (nearest && best <= 200.0) {
    logWindowMatch(match, saved, nearest->hwnd, 4, "Title+Position");
    return match;
  }
  // A lone window with the title is accepted however far it has moved. With several, none of them
  // near, the title does not decide and the search goes on.
  if (sameTitle == 1) {
    logWindowMatch(match, saved, onlyTitle->hwnd, 5, "Title-only");
    return match;
  }
  if (loose) {
    std::vector<WindowHandle> byProcess, byTitle;
    for (const WindowInfo* w : eligible) {
      if (w->processName == saved.process) byProcess.push_back(w->hwnd);
      if (w->title == saved.title) byTitle.push_back(w->hwnd);
    }
    // A single window with the title has already returned above, so `byTitle` holds none here or
    // at least two. The process list is therefore used only when no free window has the title.
    match.titleShared = byTitle.size() >= 2;
    match.candidates = match.titleShared ? byTitle : byProcess;
    if (!match.candidates.empty()) {
      logLine("resume", "[Pass 2 - loose] '" + saved.title + "' (" + saved.process + ") -> " +
                            std::to_string(match.candidates.size()) + " candidate(s)" +
                            (match.titleShared ? " (several windows share the title)" : ""));
      return match;
    }
  }
  if (logNoMatch)
    logLine("resume", "[no match] '" + saved.title + "' (" + saved.process + ") -> no candidates");
  return match;
}

// An area without a positive size means the whole display. Its offsets are dropped so that such
// claims compare equal: area 50, 50, 0, 0 on display 1 becomes {1, 0, 0, 0, 0}.
DisplayClaim displayClaim(int displayIndex, const CropRegion& area) {
  if (area.w <= 0 || area.h <= 0) return {displayIndex, 0, 0, 0, 0};
  return {displayIndex, area.x, area.y, area.w, area.h};
}

// The claim sets carry over from one record to the next, so the order of calls decides who gets a
// display, device or window that two records want. The status stays 2 unless a branch below
// changes it.
SavedSourceResolution resolveSavedSource(const SavedSource& record,
                                         const std::vector<DisplayInfo>& displays,
                                         const std::vector<CaptureDeviceInfo>& devices,
                                         const std::vector<WindowInfo>& windows,
                                         std::set<DisplayClaim>& takenDisplays,
                                         std::set<std::string>& takenDevices,
                                         std::set<WindowHandle>& takenWindows, bool loose,
                                         bool logNoMatch) {
  SavedSourceResolution r;
  r.options = savedSourceToOptions(record);
  if (record.kind == "synthetic") {
    r.status = 0;
    return r;
  }
  if (record.kind == "display") {
    const DisplayInfo* chosen = nullptr;
    const DisplayInfo* byIndex = nullptr;
    for (const DisplayInfo& d : displays) {
      // The claim is built with this record's own area, so a display already taken whole can still
      // go to a record that crops it.
      if (takenDisplays.count(displayClaim(d.index, r.options.region))) continue;
      if (!record.displayName.empty() && d.name == record.displayName) {
        chosen = &d;
        break;
      }
      // Only a fallback: the loop goes on, since a later display may still match by name, and a
      // name outranks an index.
      if (!byIndex && d.index == record.displayIndex) byIndex = &d;
    }
    if (!chosen) chosen = byIndex;
    if (chosen) {
      r.status = 0;
      // The live index replaces the saved one, which may differ when the display was found by
      // name.
      r.options.displayIndex = chosen->index;
      takenDisplays.insert(displayClaim(chosen->index, r.options.region));
    }
    return r;
  }
  if (record.kind == "device") {
    // The path is the only key for a device. A second record with the same path finds it claimed
    // and stays not found.
    for (const CaptureDeviceInfo& d : devices)
      if (d.path == record.deviceId && !takenDevices.count(d.path)) {
        r.status = 0;
        takenDevices.insert(d.path);
        break;
      }
    return r;
  }
  const WindowMatch match = reidentifyWindow(record, windows, takenWindows, loose, logNoMatch);
  if (match.found) {
    r.status = 0;
    r.options.hwnd = match.hwnd;
    takenWindows.insert(match.hwnd);
  } else if (!match.candidates.empty()) {
    // Candidates are not claimed here, so another record may be offered the same windows.
    r.status = 1;
    for (WindowHandle h : match.candidates)
      for (const WindowInfo& w : windows)
        if (w.hwnd == h) {
          r.candidates.push_back(w);
          break;
        }
  }
  return r;
}

}  // namespace halvit
