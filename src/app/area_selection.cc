/*
 * Fills the table of region-selection functions with the real window, camera and overlay calls,
 * and converts a drawn region from one frame size to another.
 */
#include "app/area_selection.h"

#include "app/region_overlay.h"
#include "capture/capture_factory.h"
#include "capture/device_enumeration.h"

namespace halvit {

AreaSelectionServices defaultAreaSelectionServices() {
  AreaSelectionServices s;
  s.bringWindowToFront = [](std::uint64_t window) { halvit::bringWindowToFront(window); };
  s.windowScreenRect = [](std::uint64_t window, int& x, int& y, int& width, int& height) {
    return halvit::windowScreenRect(window, x, y, width, height);
  };
  s.grabDeviceFrame = [](const std::string& deviceId, const DeviceMode& mode,
                         std::vector<std::uint8_t>& bgra, int& width, int& height) {
    return halvit::grabDeviceFrame(deviceId, mode, bgra, width, height);
  };
  s.selectOnScreen = &selectRegionOnScreen;
  s.selectOnImage = &selectRegionOnImage;
  return s;
}

CropRegion rescaleRegion(const CropRegion& region, int fromWidth, int fromHeight, int toWidth,
                         int toHeight) {
  // A source size below 1 would divide by zero in the scaling, so the region comes back unscaled.
  if (fromWidth < 1 || fromHeight < 1) return region;
  const auto scale = [](int v, int to, int from) {
    // Each value is cut separately: 333 from 1280 to 1920 wide is 639360 / 1280 = 499.5, so 499.
    return static_cast<int>(static_cast<std::int64_t>(v) * to / from);
  };
  return {scale(region.x, toWidth, fromWidth), scale(region.y, toHeight, fromHeight),
          scale(region.w, toWidth, fromWidth), scale(region.h, toHeight, fromHeight)};
}

}  // namespace halvit
