/*
 * Turns capture states and device modes into text and keeps crop regions usable. Regions pass
 * through two stages: clampRegion makes raw values even and non-negative without knowing any
 * frame, and regionWithinFrame fits a region to one frame's size. RegionSlot holds one region
 * under its mutex, so setter and frame thread exchange all four values together.
 */
#include "capture/capture.h"

#include <algorithm>
#include <cstdio>

namespace halvit {

const char* contentStateText(ContentState state) {
  switch (state) {
    case ContentState::Live:
      return "live";
    case ContentState::Minimized:
      return "minimized";
    case ContentState::NotResponding:
      return "notResponding";
    case ContentState::Stalled:
      return "stalled";
  }
  return "live";
}

std::string deviceModeLabel(int width, int height, int fps, const std::string& format) {
  char text[96];
  std::snprintf(text, sizeof(text), "%d\xC3\x97%d @%d %s", width, height, fps,
                format.c_str());
  return text;
}

namespace {
int evenNonNegative(int value) { return value < 0 ? 0 : (value & ~1); }
}  // namespace

CaptureRegion regionWithinFrame(const CaptureRegion& region, int width, int height) {
  const CaptureRegion whole{0, 0, width, height};
  if (region.width <= 0 || region.height <= 0) return whole;
  CaptureRegion r;
  r.x = width <= 0 ? 0 : std::min(region.x, width - 2);
  r.width = std::min(width - r.x, region.width);
  r.y = height <= 0 ? 0 : std::min(region.y, height - 2);
  r.height = std::min(height - r.y, region.height);
  return r.width < 2 || r.height < 2 ? whole : r;
}

// A width of 1 becomes 0 and so selects the whole frame; -3, 7, 101, 50 becomes 0, 6, 100, 50.
CaptureRegion clampRegion(int x, int y, int width, int height) {
  return CaptureRegion{evenNonNegative(x), evenNonNegative(y), evenNonNegative(width),
                       evenNonNegative(height)};
}

void RegionSlot::set(int x, int y, int width, int height) {
  store(clampRegion(x, y, width, height));
}

void RegionSlot::store(const CaptureRegion& region) {
  std::lock_guard<std::mutex> lock(mutex_);
  region_ = region;
}

CaptureRegion RegionSlot::load() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return region_;
}

// A rejected size leaves the earlier width and height in place.
bool RegionReferenceSize::offer(int newWidth, int newHeight) {
  if (newWidth <= 0 || newHeight <= 0) return false;
  width = newWidth;
  height = newHeight;
  return true;
}

}  // namespace halvit
