/*
 * Builds the camera and microphone lists and grabs a single still frame from a camera. For a
 * camera, the raw capabilities become named modes, are merged and sorted, and the recommended
 * index is then picked from that sorted list, so the index is valid for that order alone. The
 * still frame comes from a short-lived capture whose callback fills a shared buffer while the
 * calling thread waits.
 */
#include "capture/device_enumeration.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/bgra_sink.h"
#include "capture/capture_format_choice.h"
#include "capture/directshow_capture.h"
#include "diagnostics/page_text.h"
#include "diagnostics/process_services.h"
#include "os/audio_endpoints.h"
#include "os/device_container.h"
#include "os/video_devices.h"

namespace halvit {

int formatScore(const std::string& format) {
  if (format == "NV12") return 100;
  if (format == "YUY2") return 80;
  if (format == "UYVY") return 70;
  if (format == "MJPG") return 60;
  if (format == "RGB24") return 50;
  if (format == "RGB32") return 40;
  return 0;
}

// Turns the frame interval, counted in 100 ns units, into a whole rate rounded to nearest: 333,333
// gives 30 and 166,833 (59.94 fps) gives 60. An interval of 0 or less is taken as 30 fps. `mode`
// is left unwritten when the result is false.
bool deviceModeFromCapability(const os::VideoCapability& capability, DeviceMode* mode) {
  const std::string format = pinnedSubtypeName(capability.pixelFormat);
  if (format == "other" || capability.width < 1 || capability.height < 1) return false;
  const int fps = capability.defaultInterval > 0
                      ? static_cast<int>(10'000'000.0 / capability.defaultInterval + 0.5)
                      : 30;
  *mode = DeviceMode{capability.width, capability.height, fps, format,
                     deviceModeLabel(capability.width, capability.height, fps, format)};
  return true;
}

// A faster duplicate overwrites the entry already kept, in its place: NV12 1280x720 at 30 and then
// at 60 leaves one entry at 60. The linear search means the input needs no particular order.
std::vector<DeviceMode> orderDeviceModes(const std::vector<DeviceMode>& modes) {
  std::vector<DeviceMode> kept;
  for (const auto& mode : modes) {
    const auto same = std::find_if(kept.begin(), kept.end(), [&](const DeviceMode& k) {
      return k.format == mode.format && k.width == mode.width && k.height == mode.height;
    });
    if (same == kept.end())
      kept.push_back(mode);
    else if (mode.fps > same->fps)
      *same = mode;
  }
  // The sort is stable, so modes equal in area, rate and format score stay in the order the device
  // gave them.
  std::stable_sort(kept.begin(), kept.end(), [](const DeviceMode& a, const DeviceMode& b) {
    // The product is taken in 64 bits so that large sizes cannot overflow an int.
    const std::int64_t areaA = std::int64_t{a.width} * a.height;
    const std::int64_t areaB = std::int64_t{b.width} * b.height;
    if (areaA != areaB) return areaA > areaB;
    if (a.fps != b.fps) return a.fps > b.fps;
    return formatScore(a.format) > formatScore(b.format);
  });
  return kept;
}

// Size outranks list position, so 1920x1080 at 30 wins over an earlier 1280x720 at 60. The result
// is also 0 for an empty list, so a caller must have at least one mode before indexing with it.
int recommendedModeIndex(const std::vector<DeviceMode>& modes) {
  for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
    for (std::size_t i = 0; i < modes.size(); ++i)
      if (modes[i].width == w && modes[i].height == h && modes[i].fps >= 30)
        return static_cast<int>(i);
  }
  return 0;
}

std::vector<CaptureDeviceInfo> listCaptureDevices() {
  // Declared first so that it is destroyed last, after the objects that are used under it.
  ScopedComInit com;
  const auto system = os::videoDevices();
  std::vector<CaptureDeviceInfo> out;
  for (const auto& device : system->devices()) {
    if (device.path.empty()) continue;
    CaptureDeviceInfo info;
    info.path = device.path;
    info.name = device.name.empty() ? "Capture device" : device.name;
    os::HRESULT hr = os::S_OK;
    std::vector<DeviceMode> modes;
    for (const auto& cap : system->capabilities(device.path, &hr)) {
      DeviceMode mode;
      if (deviceModeFromCapability(cap, &mode)) modes.push_back(std::move(mode));
    }
    info.modes = orderDeviceModes(modes);
    // A device without a usable mode gets a placeholder, which keeps the list non-empty and index
    // 0 valid.
    if (info.modes.empty()) {
      // The escapes are the UTF-8 bytes of the multiplication sign. The literal is split after
      // them because the digits of 1080 would otherwise be read as part of the hex escape.
      info.modes.push_back(DeviceMode{1920, 1080, 30, "MJPG",
                                      "1920\xC3\x97"
                                      "1080 @30 (default)"});
    }
    info.recommendedModeIndex = recommendedModeIndex(info.modes);
    info.hasAudioPin = device.hasAudio;
    info.containerId = os::containerIdFor(device.physicalDevice);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<AudioEndpointInfo> listMicrophones() {
  ScopedComInit com;
  os::AudioError error;
  auto endpoints = os::AudioEndpoints::connect(&error);
  if (!endpoints) return {};
  std::string defaultId;
  if (auto device = endpoints->defaultDevice(os::AudioFlow::capture, nullptr))
    defaultId = device->id;
  error = {};
  const auto devices = endpoints->captureDevices(&error);
  if (os::failed(error.code)) return {};
  std::vector<AudioEndpointInfo> out;
  for (const auto& device : devices) {
    AudioEndpointInfo info;
    info.id = device.id;
    info.name = device.description.empty() ? pageText("Microphone") : device.description;
    // Without a default device `defaultId` stays empty, and the first test keeps a device with an
    // empty id from matching it.
    info.isDefault = !info.id.empty() && info.id == defaultId;
    info.containerId = os::containerIdFor(device.physicalDevice);
    out.push_back(std::move(info));
  }
  return out;
}

bool grabDeviceFrame(const std::string& devicePath, const DeviceMode& mode,
                     std::vector<std::uint8_t>& bgra, int& width, int& height) {
  // Owned jointly by this function and the sink's callback, so it stays alive for whichever of
  // them finishes last.
  struct Shared {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
    int frames = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto capture = std::make_unique<DirectShowCapture>(devicePath, mode, 15);
  wireBgraSink(*capture,
               [shared](const std::uint8_t* pixels, int w, int h, int stride, std::int64_t) {
                 {
                   std::lock_guard<std::mutex> lock(shared->mutex);
                   shared->pixels.assign(pixels, pixels + static_cast<std::size_t>(stride) * h);
                   shared->width = w;
                   shared->height = h;
                   ++shared->frames;
                 }
                 shared->arrived.notify_all();
               });
  if (!capture->start()) return false;
  const auto begin = std::chrono::steady_clock::now();
  bool first = false;
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    // The predicate covers a frame that arrived before the wait began, as well as spurious
    // wakeups.
    first = shared->arrived.wait_until(lock, begin + std::chrono::seconds(2),
                                       [&] { return shared->frames > 0; });
  }
  // Let exposure settle: the last frame of the next 0.9 s replaces the first.
  if (first) std::this_thread::sleep_for(std::chrono::milliseconds(900));
  // Stopping joins the thread that delivers frames, so the buffer is final before it is moved out
  // below.
  capture->stop();
  std::lock_guard<std::mutex> lock(shared->mutex);
  width = shared->width;
  height = shared->height;
  const bool ok = shared->frames > 0 && !shared->pixels.empty();
  if (ok) bgra = std::move(shared->pixels);
  return ok;
}

}  // namespace halvit
