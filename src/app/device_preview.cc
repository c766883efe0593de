/*
 * Holds one preview's newest picture: storeFrame overwrites it with each usable frame and
 * copyFrame hands out a copy, both under one mutex so that pixels and size match.
 */
#include "app/device_preview.h"

#include <cstring>

namespace halvit {

void DevicePreview::storeFrame(const std::uint8_t* bgra, int width, int height, int stride) {
  if (!bgra || width <= 0 || height <= 0) return;
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  // A shorter stride would make memcpy read into the next row: width 320 needs 1280 bytes.
  if (stride < 0 || static_cast<std::size_t>(stride) < row) return;
  std::lock_guard<std::mutex> lock(frameMutex_);
  latestFrame_.resize(row * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y)
    std::memcpy(latestFrame_.data() + row * y, bgra + static_cast<std::size_t>(stride) * y, row);
  width_ = width;
  height_ = height;
}

bool DevicePreview::copyFrame(std::vector<std::uint8_t>& pixels, int& width, int& height) {
  std::lock_guard<std::mutex> lock(frameMutex_);
  if (latestFrame_.empty()) return false;
  pixels = latestFrame_;
  width = width_;
  height = height_;
  return true;
}

}  // namespace halvit
