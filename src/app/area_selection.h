#pragma once
// What a region request asks of the machine and of the user, as replaceable
// functions: the window facts, a still frame of a camera, the overlay, and
// the start of the chosen source. The defaults are the real ones.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/region_overlay_model.h"
#include "capture/capture.h"
#include "stream/source_options.h"

namespace halvit {

struct AreaSelectionServices {
  std::function<void(std::uint64_t window)> bringWindowToFront;
  std::function<bool(std::uint64_t window, int& x, int& y, int& width, int& height)>
      windowScreenRect;
  std::function<bool(const std::string& deviceId, const DeviceMode& mode,
                     std::vector<std::uint8_t>& bgra, int& width, int& height)>
      grabDeviceFrame;
  std::function<RegionSelection(int x, int y, int width, int height, std::uint64_t window)>
      selectOnScreen;
  std::function<RegionSelection(const std::vector<std::uint8_t>* bgra, int width, int height)>
      selectOnImage;
  // Empty: the controller starts the source itself.
  std::function<void(const SourceOptions& options, const std::string& replaceStreamId)> launch;
};

// The real window facts, camera frames and overlay; no launch override.
AreaSelectionServices defaultAreaSelectionServices();

// A region drawn on a live camera frame of one size, carried over to the
// mode the source will run at (64-bit, truncating toward zero).
CropRegion rescaleRegion(const CropRegion& region, int fromWidth, int fromHeight, int toWidth,
                         int toHeight);

}  // namespace halvit
