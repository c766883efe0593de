#pragma once
// The cards a stream sends in place of captured content. Each returns tight
// BGRA (width * height * 4 bytes, opaque) or an empty vector when a side is
// below 1 or the surface cannot be made. Drawing is costly: callers keep one
// card per size. Safe to call from any thread.
#include <cstdint>
#include <vector>

namespace halvit {

// The source is private: a mask and "PRIVATE".
std::vector<uint8_t> renderPrivateCard(int width, int height);

// A display region no longer fits the display's resolution. A display size
// below 1 means it could not be read.
std::vector<uint8_t> renderRegionHeldCard(int width, int height, int regionWidth,
                                          int regionHeight, int displayWidth, int displayHeight);

// The logon session has no display to capture.
std::vector<uint8_t> renderNoDesktopCard(int width, int height);

// Layout shared by the region-held and no-desktop cards, in pixels.
struct CardMetrics {
  double unit = 0;        // min(height / 9, width / 16)
  double border = 0;      // pen width of the frame
  double titleSize = 0;   // font sizes
  double bodySize = 0;
  double smallSize = 0;
  double blockTop = 0;    // apex of the warning sign
};
CardMetrics cardMetrics(int width, int height, int bodyLines);

}  // namespace halvit
