#pragma once
// Video capture devices (cameras, capture cards) over Video4Linux2: the
// devices with their stable paths and names, the formats, frame sizes and
// frame-interval ranges each offers, pinning one of them, and memory-mapped
// streaming whose buffers are handed to a callback with their timestamps.
//
// The process uses one device system: the real one over /dev, or a simulated
// one a test installs (see simulated_video_devices.h). Failures come back as
// HRESULT-style codes in the documented layout; nothing here logs.
//
// Threads: any thread may list or open devices. An open device is driven by
// one controlling thread (setFormat, start, stop); the sample callback runs
// on the device's own streaming thread; takeEvent may be called from any
// thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/hresult.h"

namespace halvit::os {

constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = static_cast<HRESULT>(0x80040207u);
constexpr HRESULT VFW_E_NOT_FOUND = static_cast<HRESULT>(0x80040216u);
constexpr HRESULT VFW_E_CANNOT_CONNECT = static_cast<HRESULT>(0x80040217u);
constexpr HRESULT HR_ERROR_SHARING_VIOLATION = hresultFromWin32(32);
constexpr HRESULT HR_ERROR_BUSY = hresultFromWin32(170);

constexpr std::uint32_t pixelFormatCode(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

// The kernel's pixel-format codes for what the capture can take. The 24- and
// 32-bit RGB formats hold blue, green, red[, x or alpha] in memory order.
constexpr std::uint32_t kPixelNv12 = pixelFormatCode('N', 'V', '1', '2');
constexpr std::uint32_t kPixelYuyv = pixelFormatCode('Y', 'U', 'Y', 'V');
constexpr std::uint32_t kPixelUyvy = pixelFormatCode('U', 'Y', 'V', 'Y');
constexpr std::uint32_t kPixelMjpeg = pixelFormatCode('M', 'J', 'P', 'G');
constexpr std::uint32_t kPixelBgr24 = pixelFormatCode('B', 'G', 'R', '3');
constexpr std::uint32_t kPixelBgr32 = pixelFormatCode('B', 'G', 'R', '4');
constexpr std::uint32_t kPixelXbgr32 = pixelFormatCode('X', 'R', '2', '4');
constexpr std::uint32_t kPixelAbgr32 = pixelFormatCode('A', 'R', '2', '4');

// One format, size and frame-interval range a device offers. Intervals are
// in 100-ns units; 0 means the device did not say.
struct VideoCapability {
  std::uint32_t pixelFormat = 0;
  int width = 0;
  int height = 0;
  std::int64_t minInterval = 0;      // the fastest rate
  std::int64_t maxInterval = 0;      // the slowest rate
  std::int64_t defaultInterval = 0;  // what the device runs at unless told
};

struct VideoDeviceInfo {
  // The key a device is opened with: its /dev/v4l/by-id link where one
  // exists (it survives replugging), else its device node.
  std::string path;
  std::string name;            // the driver's card name; may be empty
  std::string physicalDevice;  // sysfs path of its USB device; empty when built in
  bool hasAudio = false;       // that USB device also offers a sound card
};

// The format the device is set to now.
struct VideoFormat {
  std::uint32_t pixelFormat = 0;
  int width = 0;
  int height = 0;
  int bytesPerLine = 0;       // 0 for compressed formats
  std::int64_t interval = 0;  // 100-ns units; 0 when unknown
};

// One filled buffer, valid only during the callback.
struct VideoSample {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;  // bytes used
  bool hasDeviceTime = false;
  std::int64_t deviceTimeUs = 0;  // the driver's capture time
};

enum class VideoDeviceEvent {
  none,
  lost,   // unplugged (ENODEV): no buffer follows
  error,  // the stream failed
};

using VideoSampleCallback = std::function<void(const VideoSample&)>;

class VideoDevice {
 public:
  virtual ~VideoDevice() = default;
  virtual const VideoDeviceInfo& info() const = 0;
  // Formats in the device's own order: pixel format, then size, then rate.
  virtual std::vector<VideoCapability> capabilities() = 0;
  // Sets format, size and frame interval together. Fails (and may leave the
  // device at another format) when the device will not take all three.
  virtual HRESULT setFormat(std::uint32_t pixelFormat, int width, int height,
                            std::int64_t interval) = 0;
  virtual VideoFormat currentFormat() = 0;
  // Maps the buffers and starts streaming: every filled buffer goes to
  // `onSample` on the streaming thread. HR_ERROR_BUSY when another program
  // streams from the device.
  virtual HRESULT start(VideoSampleCallback onSample) = 0;
  // Ends streaming; when it returns the callback does not run any more.
  virtual void stop() = 0;
  // The oldest unread event, none when there is none.
  virtual VideoDeviceEvent takeEvent() = 0;
};

class VideoDeviceSystem {
 public:
  virtual ~VideoDeviceSystem() = default;
  // Capture devices in enumeration order.
  virtual std::vector<VideoDeviceInfo> devices() = 0;
  // Null with `hr` VFW_E_NOT_FOUND when no device has the path,
  // E_ACCESSDENIED when the node cannot be opened, HR_ERROR_BUSY when
  // another program holds it.
  virtual std::unique_ptr<VideoDevice> open(const std::string& path, HRESULT* hr) = 0;
  // What the device offers, read even while another program streams from
  // it; empty with `hr` set when it cannot be read.
  virtual std::vector<VideoCapability> capabilities(const std::string& path, HRESULT* hr) = 0;
};

// The system the process uses now.
std::shared_ptr<VideoDeviceSystem> videoDevices();
// Replaces it; null restores the real one.
void setVideoDevicesForTesting(std::shared_ptr<VideoDeviceSystem> system);
// Video4Linux2 over the device nodes of `devDirectory` ("/dev" in production).
std::shared_ptr<VideoDeviceSystem> createV4l2Devices(const std::string& devDirectory);

// Bytes of one uncompressed frame row, 0 for MJPEG or an unknown format.
int packedBytesPerPixel(std::uint32_t pixelFormat);

}  // namespace halvit::os
