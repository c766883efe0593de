/*
 * Lists the monitors and windows that can be shared, and turns window handles into text ids and
 * back. listDisplays copies the monitors os reports and lets primaryDisplay settle which single
 * one is primary. listWindows passes each client window to collectWindow, which filters it and
 * fills in process name and icon. Ids written by formatWindowId are read back by parseWindowId.
 * The icon cache is the one piece of state kept between calls, and its mutex is held just for the
 * map access.
 */
#include "capture/display_enumeration.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>

#include "capture/image_encoding.h"
#include "os/x11_display.h"

namespace halvit {
namespace {

std::mutex iconCacheMutex;
// Keyed by process name. Entries are never removed, so an icon that changes while this process
// runs is not picked up.
std::map<std::string, std::string> windowIconCache;  // guarded by iconCacheMutex

// Desktop and panel surfaces of the shell, never offered for sharing.
// "ApplicationFrameWindow" stands in the list but is let through.
const char* const kShellClasses[] = {"Progman",
                                     "WorkerW",
                                     "Shell_TrayWnd",
                                     "Shell_SecondaryTrayWnd",
                                     "Windows.UI.Core.CoreWindow",
                                     "ApplicationFrameWindow",
                                     "ForegroundStaging",
                                     "MultitaskingViewFrame",
                                     "XamlExplorerHostIslandWindow"};

bool shellClass(const std::string& name) {
  for (const char* shell : kShellClasses) {
    if (name == shell) return name != "ApplicationFrameWindow";
  }
  return false;
}

}  // namespace

std::string formatWindowId(WindowHandle window) {
  // 40 bytes are ample: the 7-character prefix, at most 16 hex digits and the terminator take 24.
  char text[40];
  std::snprintf(text, sizeof(text), "hwnd:0x%llx", static_cast<unsigned long long>(window));
  return text;
}

int primaryDisplay(const std::vector<DisplayInfo>& displays, const std::vector<bool>& marked) {
  // Stops at the shorter of the two lists, so a display without a mark counts as unmarked.
  for (std::size_t i = 0; i < displays.size() && i < marked.size(); ++i) {
    if (marked[i]) return static_cast<int>(i);
  }
  // Edges may touch, so two equal rectangles hold each other; the loop below has to break that
  // tie.
  const auto holds = [](const DisplayInfo& outer, const DisplayInfo& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
  };
  int firstAtOrigin = -1;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    if (displays[i].x != 0 || displays[i].y != 0) continue;
    if (firstAtOrigin < 0) firstAtOrigin = static_cast<int>(i);
    bool holdsAnother = false;
    for (std::size_t j = 0; j < displays.size() && !holdsAnother; ++j) {
      // With two mirrored 1920x1080 displays at the origin, display 0 ignores its twin because j >
      // i, and is chosen. A 3840x1080 display spanning a 1920x1080 one at the origin does hold
      // another, so the smaller one wins.
      holdsAnother = j != i && holds(displays[i], displays[j]) &&
                     !(holds(displays[j], displays[i]) && j > i);  // of two alike, the first
    }
    if (!holdsAnother) return static_cast<int>(i);
  }
  return firstAtOrigin;
}

std::vector<DisplayInfo> listDisplays() {
  std::vector<DisplayInfo> out;
  std::vector<bool> marked;
  for (const auto& monitor : os::x11Monitors()) {
    DisplayInfo info;
    info.index = monitor.index;
    info.name = monitor.name;
    info.width = monitor.width;
    info.height = monitor.height;
    info.x = monitor.x;
    info.y = monitor.y;
    info.monitor = monitor.index;
    out.push_back(std::move(info));
    marked.push_back(monitor.primary);
  }
  // Runs after the loop because the choice compares all rectangles; it also leaves one primary if
  // the server marks several.
  const int primary = primaryDisplay(out, marked);
  if (primary >= 0) out[static_cast<std::size_t>(primary)].primary = true;
  return out;
}

std::vector<WindowInfo> listWindows() {
  std::vector<WindowInfo> out;
  for (const auto window : os::x11ClientWindows()) collectWindow(window, &out);
  return out;
}

bool collectWindow(WindowHandle window, std::vector<WindowInfo>* out) {
  os::X11WindowFacts facts;
  // A window may close between the listing and this query; it is skipped and the enumeration goes
  // on.
  if (!os::x11WindowFacts(window, &facts)) return true;
  if (!facts.viewable || facts.iconic || facts.hasOwner) return true;
  if (facts.cloaked) return true;
  if (facts.shellSurface || shellClass(facts.className)) return true;
  if (facts.toolWindow) return true;
  if (facts.title.empty()) return true;
  if (facts.width < 100 || facts.height < 50) return true;
  WindowInfo info;
  info.id = formatWindowId(window);
  info.title = facts.title;
  info.processName = processImageName(window);
  info.x = facts.x;
  info.y = facts.y;
  info.width = facts.width;
  info.height = facts.height;
  info.hwnd = window;
  info.icon = windowIconPng(window, info.processName);
  out->push_back(std::move(info));
  return true;
}

std::string windowIconPng(WindowHandle window, const std::string& processName) {
  // Without a name there is no usable key: unrelated windows would share one icon under the empty
  // string.
  if (!processName.empty()) {
    std::lock_guard<std::mutex> lock(iconCacheMutex);
    const auto it = windowIconCache.find(processName);
    if (it != windowIconCache.end()) return it->second;
  }
  std::string text;
  IconImage icon;
  std::vector<std::uint32_t> argb;
  // Fetched and encoded with the mutex released, so two threads may do the same work; the later
  // store wins.
  if (os::x11WindowIcon(window, 32, &icon.width, &icon.height, &icon.argb)) {
    text = iconToPngBase64(&icon, 32);
  }
  if (!processName.empty()) {
    std::lock_guard<std::mutex> lock(iconCacheMutex);
    // An empty text is stored too, so an executable without an icon is not asked again.
    windowIconCache[processName] = text;
  }
  return text;
}

std::uint64_t parseWindowId(const std::string& id) {
  static const std::string prefix = "hwnd:0x";
  // At least one digit must follow the prefix.
  if (id.size() <= prefix.size() || id.compare(0, prefix.size(), prefix) != 0) return 0;
  const std::size_t digits = id.size() - prefix.size();
  // 16 hex digits fill 64 bits; one more would shift the top digit out. Leading zeros count as
  // digits.
  if (digits > 16) return 0;
  std::uint64_t value = 0;
  for (std::size_t i = prefix.size(); i < id.size(); ++i) {
    const char c = id[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return 0;
    // "hwnd:0x2a" gives 2, then 2 * 16 + 10 = 42.
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::string processImageName(WindowHandle window) {
  const std::uint32_t pid = os::x11WindowProcessId(window);
  if (pid == 0) return {};
  return os::processImageFileName(pid);
}

}  // namespace halvit
