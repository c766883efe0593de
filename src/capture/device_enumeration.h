#pragma once
// What capture devices and microphones there are, for the UI's lists, and
// one frame from a camera nobody streams from (region selection). Every
// function runs on the caller's thread and keeps no state between calls.
#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture.h"

namespace halvit {

namespace os {
struct VideoCapability;
}

struct CaptureDeviceInfo {
  std::string path;               // the key createDeviceCapture and grabDeviceFrame open
  std::string name;               // "Capture device" when the device has none
  std::vector<DeviceMode> modes;  // de-duplicated and ordered; never empty
  int recommendedModeIndex = 0;
  bool hasAudioPin = false;  // the same physical device also records sound
  std::string containerId;   // "{GUID}" of the physical device; empty when built in
};

struct AudioEndpointInfo {
  std::string id;
  std::string name;  // "Microphone" when the device has none
  bool isDefault = false;
  std::string containerId;  // as CaptureDeviceInfo's
};

// Cameras and capture cards in the system's order, neither sorted nor
// de-duplicated; empty when none can be listed.
std::vector<CaptureDeviceInfo> listCaptureDevices();
// Recording devices that are not the monitor of a playback device, in the
// sound server's order; empty on failure.
std::vector<AudioEndpointInfo> listMicrophones();

// The mode a capability stands for; false for a pixel format without a
// name or a size below 1.
bool deviceModeFromCapability(const os::VideoCapability& capability, DeviceMode* mode);
// Keeps the fastest of modes equal in format and size (the first among
// equal rates), then orders by area, rate and format preference, largest
// first.
std::vector<DeviceMode> orderDeviceModes(const std::vector<DeviceMode>& modes);
// The first 1920x1080 mode of at least 30 fps, else the first such
// 1280x720 one, else 0.
int recommendedModeIndex(const std::vector<DeviceMode>& modes);
// 100 NV12, 80 YUY2, 70 UYVY, 60 MJPG, 50 RGB24, 40 RGB32, else 0.
int formatScore(const std::string& format);

// One frame of the device as tight BGRA rows: the last one of about a
// second, so the device's exposure has settled. False when the device does
// not start or sends nothing within 2 s; the outputs are then untouched
// (`width` and `height` become 0 when it started but sent nothing).
bool grabDeviceFrame(const std::string& devicePath, const DeviceMode& mode,
                     std::vector<std::uint8_t>& bgra, int& width, int& height);

}  // namespace halvit
