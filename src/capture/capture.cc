#include "capture/capture.h"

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

bool RegionReferenceSize::offer(int newWidth, int newHeight) {
  if (newWidth <= 0 || newHeight <= 0) return false;
  width = newWidth;
  height = newHeight;
  return true;
}

}  // namespace halvit
