#pragma once
// The device previews the "add" view shows: every capture device no source
// uses, opened at a low rate, keeping only its newest picture.
//
// Threads: a preview's capture calls storeFrame on its delivery thread; the
// preview thread calls copyFrame; frameMutex is held only for the copies.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/capture.h"

namespace halvit {

class DevicePreview {
 public:
  DevicePreview(std::string deviceId, std::unique_ptr<ICapture> capture)
      : deviceId(std::move(deviceId)), capture(std::move(capture)) {}

  // Keeps the frame as tight rows of width x 4 bytes: a device that pads its
  // rows must not shear the picture once it is encoded row after row.
  void storeFrame(const std::uint8_t* bgra, int width, int height, int stride);
  // The newest frame as tight BGRA; false before the first one.
  bool copyFrame(std::vector<std::uint8_t>& pixels, int& width, int& height);

  const std::string deviceId;  // the device path, also its thumbnail id
  const std::unique_ptr<ICapture> capture;

 private:
  std::mutex frameMutex_;
  std::vector<std::uint8_t> latestFrame_;  // frameMutex_
  int width_ = 0;                          // frameMutex_
  int height_ = 0;                         // frameMutex_
};

// The previews running together and the thread that sends their pictures.
struct DevicePreviewSet {
  std::vector<std::unique_ptr<DevicePreview>> previews;  // only started ones
  std::thread thread;
  std::atomic<bool> running{false};
};

}  // namespace halvit
