#pragma once
// The main window's placement file ("window.json"): the last normal frame
// position and content size, whether it was maximized and the DPI it was
// saved at, brought back on a monitor that still exists.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvit {

struct WindowPlacement {
  int x = 0;  // the frame's top-left corner, root coordinates
  int y = 0;
  int w = 0;  // the content size
  int h = 0;
  bool maximized = false;
  int dpi = 96;
};

// A monitor's usable area in root coordinates.
struct MonitorArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The saved placement clamped into the monitor it touches most; nothing for
// the default placement. A missing file is silent; a file that is not usable
// logs one "ui.placement_ignored" warning with the reason. One that does not
// read is a kept file (diagnostics/kept_file.h): never written over.
std::optional<WindowPlacement> loadWindowPlacement(const std::filesystem::path& file,
                                                   const std::vector<MonitorArea>& monitors);
// The file's text: the seven keys in sorted order, 2-space indent.
std::string windowPlacementText(const WindowPlacement& placement);
// Written through a temporary file and a rename; failures are silent. Over
// a file that does not read, held until it is mended or moved away.
void saveWindowPlacement(const std::filesystem::path& file, const WindowPlacement& placement);
// The X server's monitors.
std::vector<MonitorArea> currentMonitorAreas();

}  // namespace halvit
