#pragma once
// The capture-device and microphone records the device lists are built
// from, as the capture layer's enumeration returns them.
#include <string>
#include <vector>

#include "capture/capture.h"

namespace halvit {

struct CaptureDeviceInfo {
  std::string path;  // the key a device source opens
  std::string name;
  std::vector<DeviceMode> modes;
  int recommendedModeIndex = 0;
  bool hasAudioPin = false;
  std::string containerId;
};

struct AudioEndpointInfo {
  std::string id;
  std::string name;
  bool isDefault = false;
  std::string containerId;
};

}  // namespace halvit
