/*
 * Lists and drives Video4Linux2 capture devices. A system object scans a device directory, probes
 * the nodes for streaming capture and hands out devices that each own one open descriptor.
 * Starting a device maps driver buffers, queues them, turns the stream on and launches a thread,
 * which polls the device and a wake pipe, passes good buffers to the callback and queues them
 * again. Stopping joins that thread before it takes the rest down. Stream failures travel through
 * a mutex-guarded event queue, because the streaming thread has no caller to return them to.
 */
#include "os/video_devices.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "os/device_container.h"

namespace halvit::os {
namespace {

namespace fs = std::filesystem;

// What start() asks for; the driver may grant another number, so later code goes by the count it
// writes back.
constexpr int kBufferCount = 4;

// Repeats a request that a signal interrupted. On failure errno is still that of the last ioctl,
// so callers can map it directly.
int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

// The three ways of saying that a node or its device is absent fold into one not-found code. Other
// positive errors go through the Win32 wrapper; zero or less becomes E_FAIL.
HRESULT hresultFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return VFW_E_NOT_FOUND;
    case EACCES:
    case EPERM:
      return E_ACCESSDENIED;
    case EBUSY:
      return HR_ERROR_BUSY;
    default:
      return error > 0 ? hresultFromWin32(static_cast<std::uint32_t>(error)) : E_FAIL;
  }
}

// 100-ns units of a fraction of a second.
std::int64_t intervalOf(const v4l2_fract& f) {
  // A zero denominator gives 0, which stands for an unknown interval. 1/30 s becomes 10,000,000 /
  // 30 = 333,333, the remainder dropped. The product is taken in 64 bits because 32 bits would
  // overflow from a numerator of 430 up.
  if (f.denominator == 0) return 0;
  return static_cast<std::int64_t>(f.numerator) * 10'000'000 / f.denominator;
}

// Follows symlinks to a canonical absolute path. A path that cannot be resolved comes back as
// given.
std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// The by-id link that leads to `node`, else the node itself.
std::string stablePath(const std::string& devDirectory, const std::string& node) {
  std::error_code ec;
  const fs::path byId = fs::path(devDirectory) / "v4l" / "by-id";
  const std::string target = resolved(node);
  std::vector<std::string> links;
  // With the error code, a missing by-id directory yields an empty loop instead of an exception,
  // and the node itself is returned.
  for (const auto& entry : fs::directory_iterator(byId, ec))
    if (resolved(entry.path().string()) == target) links.push_back(entry.path().string());
  // Directory order is unspecified; sorting makes the choice between several links to one node
  // repeatable.
  std::sort(links.begin(), links.end());
  return links.empty() ? node : links.front();
}

// The USB device a video node belongs to, as its sysfs path.
std::string physicalDeviceOf(const std::string& node) {
  struct stat st {};
  // Only a character device has the numbers needed here, so a regular file gives an empty path.
  // Numbers 81 and 0 lead to /sys/dev/char/81:0/device, where usbDeviceOf starts.
  if (::stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return "";
  return usbDeviceOf("/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                     std::to_string(minor(st.st_rdev)) + "/device");
}

// Whether the USB device also offers a sound card (a camera's microphone).
bool hasSoundCard(const std::string& usbDevice) {
  if (usbDevice.empty()) return false;
  std::error_code ec;
  for (const auto& iface : fs::directory_iterator(usbDevice, ec))
    if (fs::exists(iface.path() / "sound", ec)) return true;
  return false;
}

bool isStreamingCapture(int fd, v4l2_capability* cap) {
  *cap = {};
  if (xioctl(fd, VIDIOC_QUERYCAP, cap) != 0) return false;
  // `capabilities` covers the whole physical device, `device_caps` just this node. A camera may
  // have a capture node and a metadata node, and only the node's own bits tell them apart, so they
  // are preferred where the driver supplies them.
  const std::uint32_t caps =
      (cap->capabilities & V4L2_CAP_DEVICE_CAPS) ? cap->device_caps : cap->capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

// Owns the descriptor, the mappings, the wake pipe and the streaming thread. The thread uses
// buffers_, onSample_ and wakePipe_ without a lock: start() fills them before the thread exists,
// and stop() changes them only after joining it.
class V4l2Device final : public VideoDevice {
 public:
  V4l2Device(int fd, VideoDeviceInfo info) : fd_(fd), info_(std::move(info)) {}
  ~V4l2Device() override {
    // The thread polls the descriptor and the stream is turned off through it, so both must be
    // done before it is closed.
    stop();
    ::close(fd_);
  }

  const VideoDeviceInfo& info() const override { return info_; }

  std::vector<VideoCapability> capabilities() override {
    std::vector<VideoCapability> out;
    // The driver ends an enumeration by failing the call for an index past the last, so both loops
    // run until an error. A format that lists no frame sizes adds nothing.
    for (std::uint32_t f = 0;; ++f) {
      v4l2_fmtdesc desc{};
      desc.index = f;
      desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (xioctl(fd_, VIDIOC_ENUM_FMT, &desc) != 0) break;
      for (std::uint32_t s = 0;; ++s) {
        v4l2_frmsizeenum size{};
        size.index = s;
        size.pixel_format = desc.pixelformat;
        if (xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
          out.push_back(capabilityFor(desc.pixelformat, static_cast<int>(size.discrete.width),
                                      static_cast<int>(size.discrete.height)));
        } else {
          // A continuous range: offer its largest size, which the device
          // scales down from on request.
          out.push_back(capabilityFor(desc.pixelformat, static_cast<int>(size.stepwise.max_width),
                                      static_cast<int>(size.stepwise.max_height)));
          // One stepwise or continuous entry describes the whole range of sizes, so there is no
          // further index to ask for.
          break;
        }
      }
    }
    return out;
  }

  HRESULT setFormat(std::uint32_t pixelFormat, int width, int height,
                    std::int64_t interval) override {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.pixelformat = pixelFormat;
    fmt.fmt.pix.width = static_cast<std::uint32_t>(width);
    fmt.fmt.pix.height = static_cast<std::uint32_t>(height);
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    // The call can succeed with an adjusted format: a request for 1920x1080 may come back as
    // 1280x720, which the comparison below turns into a failure while the device stays at the
    // adjusted size.
    if (xioctl(fd_, VIDIOC_S_FMT, &fmt) != 0) return hresultFromErrno(errno);
    // The driver answers with what it chose; anything else is a refusal.
    if (fmt.fmt.pix.pixelformat != pixelFormat || static_cast<int>(fmt.fmt.pix.width) != width ||
        static_cast<int>(fmt.fmt.pix.height) != height)
      return VFW_E_NO_ACCEPTABLE_TYPES;
    // Zero or a negative interval leaves the frame rate as the driver has it.
    if (interval <= 0) return S_OK;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Reading the current parameters first gives the capability bit and lets the other fields go
    // back unchanged.
    if (xioctl(fd_, VIDIOC_G_PARM, &parm) != 0) return hresultFromErrno(errno);
    if (!(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) return E_NOTIMPL;
    parm.parm.capture.timeperframe.numerator = static_cast<std::uint32_t>(interval);
    parm.parm.capture.timeperframe.denominator = 10'000'000;
    if (xioctl(fd_, VIDIOC_S_PARM, &parm) != 0) return hresultFromErrno(errno);
    return S_OK;
  }

  VideoFormat currentFormat() override {
    VideoFormat out;
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_G_FMT, &fmt) != 0) return out;
    out.pixelFormat = fmt.fmt.pix.pixelformat;
    out.width = static_cast<int>(fmt.fmt.pix.width);
    out.height = static_cast<int>(fmt.fmt.pix.height);
    // Only known uncompressed formats report a row length. It is the driver's figure, which may
    // exceed width times pixel size where rows are padded.
    out.bytesPerLine =
        packedBytesPerPixel(out.pixelFormat) ? static_cast<int>(fmt.fmt.pix.bytesperline) : 0;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_G_PARM, &parm) == 0)
      out.interval = intervalOf(parm.parm.capture.timeperframe);
    return out;
  }

  HRESULT start(VideoSampleCallback onSample) override {
    // A running stream is ended first, so a second start() acts as a restart with the new
    // callback.
    stop();
    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) != 0) return hresultFromErrno(errno);
    // With a single buffer the driver would have nothing to fill while the callback reads it, so
    // two is the least accepted.
    if (req.count < 2) {
      releaseBuffers();
      return E_OUTOFMEMORY;
    }
    for (std::uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &buf) != 0) return failStart(errno);
      void* p = ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
      if (p == MAP_FAILED) return failStart(errno);
      // Recorded before it is queued, so that failStart() unmaps it if queueing fails. The
      // position in the vector equals the driver's buffer index, which run() relies on.
      buffers_.push_back({p, buf.length});
      if (xioctl(fd_, VIDIOC_QBUF, &buf) != 0) return failStart(errno);
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) return failStart(errno);
    // Set before the next step that can fail, so that stop() knows there is a stream to turn off.
    streaming_ = true;
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      const int error = errno;
      stop();
      return hresultFromErrno(error);
    }
    onSample_ = std::move(onSample);
    thread_ = std::thread([this] { run(); });
    return S_OK;
  }

  // Also clears up after a start that failed halfway: each step looks at its own state, and on a
  // device that never started there is nothing to undo.
  void stop() override {
    if (thread_.joinable()) {
      // The byte makes the pipe readable and wakes poll() at once instead of after its timeout. If
      // the thread has already ended on an error, the join just returns.
      const char byte = 1;
      [[maybe_unused]] const auto n = ::write(wakePipe_[1], &byte, 1);
      thread_.join();
    }
    for (int& fd : wakePipe_) {
      if (fd >= 0) ::close(fd);
      // Marks the end as closed; a second stop() would otherwise close a descriptor number that
      // may have been reused.
      fd = -1;
    }
    // Turning the stream off takes back the queued buffers, so the driver is done with them before
    // they are unmapped and freed.
    if (streaming_) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      xioctl(fd_, VIDIOC_STREAMOFF, &type);
      streaming_ = false;
    }
    releaseBuffers();
    onSample_ = nullptr;
  }

  // Hands out each event once, in the order raised. stop() leaves the queue alone, so a loss can
  // still be read after the stream has ended.
  VideoDeviceEvent takeEvent() override {
    std::lock_guard<std::mutex> lock(eventMutex_);
    if (events_.empty()) return VideoDeviceEvent::none;
    const auto event = events_.front();
    events_.pop_front();
    return event;
  }

 private:
  struct Mapped {
    void* address;
    std::size_t length;
  };

  // Folds the intervals for one size into a range: 333,333 and 666,666 (30 and 15 frames a second)
  // become minimum and maximum. If the driver lists none, all three values stay 0.
  VideoCapability capabilityFor(std::uint32_t pixelFormat, int width, int height) {
    VideoCapability cap{pixelFormat, width, height, 0, 0, 0};
    for (std::uint32_t i = 0;; ++i) {
      v4l2_frmivalenum ival{};
      ival.index = i;
      ival.pixel_format = pixelFormat;
      ival.width = static_cast<std::uint32_t>(width);
      ival.height = static_cast<std::uint32_t>(height);
      if (xioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &ival) != 0) break;
      if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
        const std::int64_t v = intervalOf(ival.discrete);
        if (v <= 0) continue;
        // 0 means no value yet; without the test it would win against the first real interval.
        cap.minInterval = cap.minInterval == 0 ? v : std::min(cap.minInterval, v);
        cap.maxInterval = std::max(cap.maxInterval, v);
      } else {
        cap.minInterval = intervalOf(ival.stepwise.min);
        cap.maxInterval = intervalOf(ival.stepwise.max);
        break;
      }
    }
    cap.defaultInterval = cap.minInterval;
    return cap;
  }

  // Callers pass errno as an argument, so the system calls made by the cleanup cannot replace the
  // error that is reported.
  HRESULT failStart(int error) {
    const HRESULT hr = hresultFromErrno(error);
    stop();
    return hr;
  }

  void releaseBuffers() {
    // Unmapping comes before the request for zero buffers, since a driver may refuse to free
    // buffers that are still mapped.
    for (const auto& b : buffers_) ::munmap(b.address, b.length);
    if (!buffers_.empty()) {
      v4l2_requestbuffers req{};
      req.count = 0;
      req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      req.memory = V4L2_MEMORY_MMAP;
      xioctl(fd_, VIDIOC_REQBUFS, &req);
    }
    buffers_.clear();
  }

  void raise(VideoDeviceEvent event) {
    std::lock_guard<std::mutex> lock(eventMutex_);
    events_.push_back(event);
  }

  // Loops until the wake pipe fires or the stream fails. A failure leaves one event and ends the
  // thread, but the mappings and the stream state stay until stop().
  void run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
      const int r = ::poll(fds, 2, 1000);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        raise(VideoDeviceEvent::error);
        return;
      }
      // Checked before the device, so a stop request wins over a frame that became ready in the
      // same poll.
      if (fds[1].revents) return;
      if (r == 0) continue;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        raise(VideoDeviceEvent::lost);
        return;
      }
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      if (xioctl(fd_, VIDIOC_DQBUF, &buf) != 0) {
        // The descriptor is non-blocking: no frame was ready after all, so poll again.
        if (errno == EAGAIN) continue;
        raise(errno == ENODEV ? VideoDeviceEvent::lost : VideoDeviceEvent::error);
        return;
      }
      // A buffer flagged as faulty is kept from the callback but still queued again below;
      // otherwise the driver would have one fewer to fill each time.
      if (buf.index < buffers_.size() && !(buf.flags & V4L2_BUF_FLAG_ERROR)) {
        VideoSample sample;
        sample.data = static_cast<const std::uint8_t*>(buffers_[buf.index].address);
        // Clamped to the mapping, so the callback is never told of more bytes than are mapped.
        sample.length = std::min<std::size_t>(buf.bytesused, buffers_[buf.index].length);
        // Only stamps of the monotonic clock count as device time: 5 s and 250,000 us give
        // 5,250,000. Another clock or a zero stamp leaves the sample without one.
        const bool monotonic =
            (buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
        const std::int64_t us =
            static_cast<std::int64_t>(buf.timestamp.tv_sec) * 1'000'000 + buf.timestamp.tv_usec;
        sample.hasDeviceTime = monotonic && us > 0;
        sample.deviceTimeUs = sample.hasDeviceTime ? us : 0;
        onSample_(sample);
      }
      // From here the driver may overwrite the buffer, which is why the sample must not be kept
      // beyond the callback.
      if (xioctl(fd_, VIDIOC_QBUF, &buf) != 0) {
        raise(errno == ENODEV ? VideoDeviceEvent::lost : VideoDeviceEvent::error);
        return;
      }
    }
  }

  const int fd_;
  const VideoDeviceInfo info_;
  std::vector<Mapped> buffers_;
  bool streaming_ = false;
  int wakePipe_[2] = {-1, -1};
  VideoSampleCallback onSample_;
  std::thread thread_;
  std::mutex eventMutex_;
  std::deque<VideoDeviceEvent> events_;  // guarded by eventMutex_
};

// Keeps nothing but the directory, so each call looks at the devices as they are at that moment.
class V4l2System final : public VideoDeviceSystem {
 public:
  explicit V4l2System(std::string devDirectory) : dev_(std::move(devDirectory)) {}

  std::vector<VideoDeviceInfo> devices() override {
    std::vector<std::string> nodes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dev_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("video", 0) == 0) nodes.push_back(entry.path().string());
    }
    // video2 before video10.
    std::sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::vector<VideoDeviceInfo> out;
    for (const auto& node : nodes) {
      const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      // A node that cannot be opened, for instance for lack of permission, is left out of the list
      // without an error.
      if (fd < 0) continue;
      v4l2_capability cap{};
      const bool usable = isStreamingCapture(fd, &cap);
      ::close(fd);
      if (!usable) continue;
      out.push_back(describe(node, cap));
    }
    return out;
  }

  std::unique_ptr<VideoDevice> open(const std::string& path, HRESULT* hr) override {
    return openNode(path, hr, true);
  }

  std::vector<VideoCapability> capabilities(const std::string& path, HRESULT* hr) override {
    // Skips the busy check, so formats can be read during another program's stream. The temporary
    // device closes its descriptor on return.
    auto device = openNode(path, hr, false);
    return device ? device->capabilities() : std::vector<VideoCapability>();
  }

 private:
  std::unique_ptr<V4l2Device> openNode(const std::string& path, HRESULT* hr, bool checkBusy) {
    *hr = VFW_E_NOT_FOUND;
    if (path.empty()) return nullptr;
    // Only nodes of the device directory (and its by-id links) are opened.
    const std::string node = resolved(path);
    const std::string devRoot = resolved(dev_);
    // Both sides are resolved, so a by-id link is judged by the node it leads to. The added slash
    // keeps /dev2/video0 from passing as a node of /dev.
    if (node.rfind(devRoot + "/", 0) != 0 ||
        fs::path(node).filename().string().rfind("video", 0) != 0)
      return nullptr;
    const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *hr = hresultFromErrno(errno);
      return nullptr;
    }
    v4l2_capability cap{};
    // `hr` still says not found, so a node without streaming capture is reported like a missing
    // one.
    if (!isStreamingCapture(fd, &cap)) {
      ::close(fd);
      return nullptr;
    }
    // Another program streaming from the device refuses a format change:
    // setting the current format again tells a held device from a free one.
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Only EBUSY counts as held. If the format cannot be read, or setting it fails otherwise, the
    // open goes ahead.
    if (checkBusy && xioctl(fd, VIDIOC_G_FMT, &fmt) == 0 && xioctl(fd, VIDIOC_S_FMT, &fmt) != 0 &&
        errno == EBUSY) {
      ::close(fd);
      *hr = HR_ERROR_BUSY;
      return nullptr;
    }
    *hr = S_OK;
    VideoDeviceInfo info = describe(node, cap);
    // Keeps the caller's own key in place of the path that describe() picked.
    info.path = path;
    return std::make_unique<V4l2Device>(fd, std::move(info));
  }

  VideoDeviceInfo describe(const std::string& node, const v4l2_capability& cap) const {
    VideoDeviceInfo info;
    info.path = stablePath(dev_, node);
    info.name = reinterpret_cast<const char*>(cap.card);
    info.physicalDevice = physicalDeviceOf(node);
    info.hasAudio = hasSoundCard(info.physicalDevice);
    return info;
  }

  const std::string dev_;
};

// Built on first use, so it is ready even for a caller that runs during static initialisation.
std::mutex& systemMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<VideoDeviceSystem>& systemSlot() {
  static std::shared_ptr<VideoDeviceSystem> slot;
  return slot;
}

}  // namespace

// NV12 counts its luma row, one byte a pixel; the interleaved chroma rows are equally long. A row
// of 640 pixels takes 640 bytes in NV12 and 1,280 in YUYV.
int packedBytesPerPixel(std::uint32_t pixelFormat) {
  switch (pixelFormat) {
    case kPixelNv12:
      return 1;
    case kPixelYuyv:
    case kPixelUyvy:
      return 2;
    case kPixelBgr24:
      return 3;
    case kPixelBgr32:
    case kPixelXbgr32:
    case kPixelAbgr32:
      return 4;
    default:
      return 0;
  }
}

std::shared_ptr<VideoDeviceSystem> createV4l2Devices(const std::string& devDirectory) {
  return std::make_shared<V4l2System>(devDirectory);
}

std::shared_ptr<VideoDeviceSystem> videoDevices() {
  std::lock_guard<std::mutex> lock(systemMutex());
  auto& slot = systemSlot();
  // The lock spans test and fill, so two first callers get the same system. A slot reset to null
  // is filled anew here.
  if (!slot) slot = createV4l2Devices("/dev");
  return slot;
}

void setVideoDevicesForTesting(std::shared_ptr<VideoDeviceSystem> system) {
  // Callers that already hold the former system keep it alive through their shared pointers.
  std::lock_guard<std::mutex> lock(systemMutex());
  systemSlot() = std::move(system);
}

}  // namespace halvit::os
