#pragma once
// Finding the live display, capture device or window a saved source means
// now. Handles, indexes and paths do not survive a restart, so windows are
// matched by strict passes over title, handle, process and position, and in
// the loose mode by candidates of the same process or title. What one saved
// source claims in a pass is not given to another.
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/saved_source_store.h"
#include "capture/device_enumeration.h"
#include "capture/display_enumeration.h"

namespace halvit {

struct WindowMatch {
  bool found = false;
  WindowHandle hwnd = 0;
  int pass = 0;  // 1..5 for a strict match
  std::string passName;
  std::vector<WindowHandle> candidates;  // loose pass only
  bool titleShared = false;
};

struct SavedSourceResolution {
  int status = 2;  // 0 resolved, 1 candidate windows, 2 not found
  SourceOptions options;
  std::vector<WindowInfo> candidates;
};

WindowMatch reidentifyWindow(const SavedSource& record, const std::vector<WindowInfo>& windows,
                             const std::set<WindowHandle>& takenWindows, bool loose,
                             bool logNoMatch);

// What a display source captures: the display's index and the area of it
// (all zero for the whole display). A display shared whole and an area of
// it are two captures; only the same area of the same display is one.
using DisplayClaim = std::tuple<int, int, int, int, int>;
DisplayClaim displayClaim(int displayIndex, const CropRegion& area);

// Adds what it resolves to the matching claim set.
SavedSourceResolution resolveSavedSource(const SavedSource& record,
                                         const std::vector<DisplayInfo>& displays,
                                         const std::vector<CaptureDeviceInfo>& devices,
                                         const std::vector<WindowInfo>& windows,
                                         std::set<DisplayClaim>& takenDisplays,
                                         std::set<std::string>& takenDevices,
                                         std::set<WindowHandle>& takenWindows, bool loose,
                                         bool logNoMatch);

}  // namespace halvit
