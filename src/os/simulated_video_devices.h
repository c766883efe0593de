#pragma once
// A device system of simulated cameras, for machines without video devices
// (tests, CI). Each camera offers the capabilities it is configured with and,
// once streaming, sends a fixed picture at the pinned frame interval in the
// pinned pixel format: four quadrants, red top left, green top right, blue
// bottom left, white bottom right. Knobs make a camera busy, silent, lost
// (unplugged) or failing, refuse frame intervals, or stamp its buffers with
// a clock of its own.
//
// Threads: every call may come from any thread; samples are sent from one
// thread per streaming device.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/video_devices.h"

namespace halvit::os {

struct SimulatedCamera {
  VideoDeviceInfo info;
  std::vector<VideoCapability> capabilities;
  bool busy = false;               // open fails as when another program holds it
  bool stampsTimes = true;         // buffers carry the device clock
  std::int64_t clockOffsetUs = 0;  // device clock = steady clock + offset
  // setFormat fails unless the interval is the capability's default one.
  bool refusesIntervals = false;
  // The device sends this format whatever is pinned (a device that ignores
  // the request); 0 sends the pinned one.
  std::uint32_t forcedPixelFormat = 0;
  int startDelayMs = 0;  // start takes this long (a slow device)
};

class SimulatedVideoDevices final : public VideoDeviceSystem {
 public:
  void add(SimulatedCamera camera);
  // Pulls the plug: streaming devices report `lost` and send nothing more;
  // the path no longer opens.
  void unplug(const std::string& path);
  // A streaming device stops sending (or sends again).
  void setSilent(const std::string& path, bool silent);
  // Streaming devices report a stream error and send nothing more.
  void failStream(const std::string& path);
  void setBusy(const std::string& path, bool busy);
  void setClockOffset(const std::string& path, std::int64_t offsetUs);

  // How many devices of the path are open now.
  int openCount(const std::string& path) const;
  // Buffers sent so far by devices of the path.
  std::uint64_t samplesSent(const std::string& path) const;
  // What the last successful setFormat of the path pinned.
  VideoFormat pinned(const std::string& path) const;

  std::vector<VideoDeviceInfo> devices() override;
  std::unique_ptr<VideoDevice> open(const std::string& path, HRESULT* hr) override;
  std::vector<VideoCapability> capabilities(const std::string& path, HRESULT* hr) override;

  struct State;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<State>> cameras_;  // guarded by mutex_
};

// The simulated picture in `pixelFormat` (MJPEG as a JPEG of it); empty for a
// format the simulation cannot make.
std::vector<std::uint8_t> simulatedPicture(std::uint32_t pixelFormat, int width, int height,
                                           int* bytesPerLine);

}  // namespace halvit::os
