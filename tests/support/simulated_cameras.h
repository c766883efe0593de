#pragma once
// Simulated cameras installed as the process's video devices for the life of
// a test, and capabilities in the units tests think in.
#include <memory>
#include <string>

#include "os/simulated_video_devices.h"

namespace halvit::testing {

// 100-ns frame interval of a rate.
constexpr std::int64_t intervalOf(int fps) { return (10'000'000 + fps / 2) / fps; }

// One capability from `slowFps` to `fastFps`, running at `fastFps` unless told.
inline os::VideoCapability capability(std::uint32_t pixelFormat, int width, int height,
                                      int fastFps = 30, int slowFps = 5) {
  return os::VideoCapability{
      pixelFormat, width, height, intervalOf(fastFps), intervalOf(slowFps), intervalOf(fastFps)};
}

class SimulatedCameras {
 public:
  SimulatedCameras() : devices_(std::make_shared<os::SimulatedVideoDevices>()) {
    os::setVideoDevicesForTesting(devices_);
  }
  ~SimulatedCameras() { os::setVideoDevicesForTesting(nullptr); }
  SimulatedCameras(const SimulatedCameras&) = delete;
  SimulatedCameras& operator=(const SimulatedCameras&) = delete;

  // Adds a camera with `capabilities` under `path` and returns the path.
  std::string add(const std::string& path, std::vector<os::VideoCapability> capabilities,
                  const std::string& name = "Simulated Camera") {
    os::SimulatedCamera camera;
    camera.info.path = path;
    camera.info.name = name;
    camera.capabilities = std::move(capabilities);
    devices_->add(std::move(camera));
    return path;
  }
  void add(os::SimulatedCamera camera) { devices_->add(std::move(camera)); }
  os::SimulatedVideoDevices& operator*() { return *devices_; }
  os::SimulatedVideoDevices* operator->() { return devices_.get(); }

 private:
  std::shared_ptr<os::SimulatedVideoDevices> devices_;
};

}  // namespace halvit::testing
