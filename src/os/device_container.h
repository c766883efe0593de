#pragma once
// Which physical device a capture node belongs to, so that a camera and the
// microphone of the same USB device can be paired: both are reached through
// sysfs, and their nearest USB-device ancestor names the container.
#include <string>

namespace halvit::os {

// The sysfs path (with or without the leading "/sys") of the nearest USB
// device at or above `sysfsPath`; empty when there is none (built-in,
// virtual or unreadable).
std::string usbDeviceOf(const std::string& sysfsPath);

// A container id for a physical device: upper-case GUID text in braces,
// the same for the same path; empty for an empty path.
std::string containerIdFor(const std::string& physicalDevice);

}  // namespace halvit::os
