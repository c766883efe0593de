#pragma once
// The contract between capture back-ends and their consumers: the capture
// interface, the pull-model audio interface, GPU frames, pre-encoded access
// units and the small records that travel with them.
//
// Threads: start/stop/destructor come from one controlling thread at a time.
// Frame callbacks run on the capture's own delivery thread, never on the
// caller of start. width/height/contentState may be read from any thread.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace halvit {

namespace os {
class D3D11Texture2D;
}
// The GPU texture type of the (simulated) Direct3D 11 layer.
using ID3D11Texture2D = os::D3D11Texture2D;

// The highest frame rate a capture runs at: a faster ask gets this rate,
// one of 0 or less gets 30.
inline constexpr int kMaxCaptureFps = 240;
inline int captureFps(int fps) { return fps <= 0 ? 30 : fps > kMaxCaptureFps ? kMaxCaptureFps : fps; }

// What a capture currently shows.
enum class ContentState : std::int32_t {
  Live = 0,
  Minimized = 1,
  NotResponding = 2,
  Stalled = 3,
};

// "live", "minimized", "notResponding", "stalled"; used in logs and reports.
const char* contentStateText(ContentState state);

// Why start failed; meaningful only after start returned false.
// X11 defines None as a macro; keep it out of this declaration.
#pragma push_macro("None")
#undef None
enum class CaptureStartFailure : std::int32_t {
  None = 0,
  Generic = 1,
  NotFound = 2,
  Busy = 3,
  NoFormat = 4,  // the device offers no format we can take
};
#pragma pop_macro("None")

// One uncropped frame asked for while a capture runs (region selection on a
// camera). The capture fills it under `mutex`, sets `ready` and notifies.
struct FullFrameRequest {
  std::mutex mutex;
  std::condition_variable condition;
  bool ready = false;
  bool nv12 = false;  // Y plane then UV plane, stride = width; else BGRA
  std::vector<std::uint8_t> pixels;
  int width = 0;
  int height = 0;
};

// One format a capture device offers.
struct DeviceMode {
  int width = 0;
  int height = 0;
  int fps = 30;
  std::string format;  // "NV12", "YUY2", "UYVY", "MJPG", "RGB24", "RGB32"
  std::string label;   // "%d×%d @%d %s"
};

// "%d×%d @%d %s" from the mode's size, rate and format.
std::string deviceModeLabel(int width, int height, int fps, const std::string& format);

// How a picture's YUV values are meant, as ITU-T H.273 code points (the
// numbers H.264 and AV1 headers, FFmpeg and libwebrtc all use). 2 is
// "unspecified": the receiver then guesses, and a browser guesses BT.709,
// which turns standard-definition colours (BT.601) visibly wrong.
struct VideoColour {
  static constexpr int kUnspecified = 2;
  int primaries = kUnspecified;
  int transfer = kUnspecified;
  int matrix = kUnspecified;
  bool fullRange = false;

  bool specified() const {
    return primaries != kUnspecified || transfer != kUnspecified || matrix != kUnspecified;
  }
  bool operator==(const VideoColour&) const = default;
};

// One pre-encoded video access unit (H.264 Annex B or AV1 OBUs), built by the
// video-file reader and passed through capture untouched.
struct EncodedAccessUnit {
  std::vector<std::uint8_t> data;
  int width = 0;
  int height = 0;
  bool keyframe = false;
  std::int64_t sequence = 0;  // consecutive; a gap marks dropped units
  // The bitstream cannot be turned or re-described: the wall is told to
  // turn the picture clockwise by this many degrees (0, 90, 180, 270) and
  // how its colours are meant.
  int rotation = 0;
  VideoColour colour;
  // Set by the encoder once the unit has gone out, where the capture asks
  // (null otherwise): a file that waits to start until its stream can take
  // it starts when its first unit has. A unit gone out is never sent again.
  std::shared_ptr<std::atomic<bool>> sent;
};

// A crop region in source pixels. Stored values are non-negative and even; a
// width or height below 1 selects the whole frame.
struct CaptureRegion {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool wholeFrame() const { return width < 1 || height < 1; }
  bool operator==(const CaptureRegion&) const = default;
};

// Clamps each value to at least 0 and clears bit 0 (x & ~1).
CaptureRegion clampRegion(int x, int y, int width, int height);

// The part of a width x height frame that `region` selects, as the display
// back-ends crop: the origin kept at least 2 pixels inside the frame, the
// size cut at the frame's edge, and the whole frame when the region is
// unset or leaves less than 2x2.
CaptureRegion regionWithinFrame(const CaptureRegion& region, int width, int height);

// A region shared between the thread that sets it and the frame thread. It is
// written and read as one unit: a reader never sees x of a new region paired
// with the width of the old one.
class RegionSlot {
 public:
  // Stores the clamped region.
  void set(int x, int y, int width, int height);
  void store(const CaptureRegion& region);
  CaptureRegion load() const;

 private:
  mutable std::mutex mutex_;
  CaptureRegion region_;  // guarded by mutex_
};

// A reference size is kept only when both values are positive.
struct RegionReferenceSize {
  int width = 0;
  int height = 0;
  // Returns true when the size was taken.
  bool offer(int newWidth, int newHeight);
};

// Pull-model audio: interleaved signed 16-bit samples.
class IAudioSource {
 public:
  virtual ~IAudioSource() = default;
  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual int sampleRate() const = 0;
  virtual int channels() const = 0;
  // Fills exactly `samples` interleaved values from what is buffered,
  // zero-filling the rest; never waits.
  virtual bool read(std::int16_t* destination, std::size_t samples) = 0;
};

// A GPU frame: an NV12 texture on the shared device. Releasing the last
// reference returns the texture to its pool; may happen on any thread.
class INativeFrame {
 public:
  virtual ~INativeFrame() = default;
  // Not add-ref'd for the caller; valid while the frame is held.
  virtual ID3D11Texture2D* texture() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual std::int64_t timestampUs() const = 0;
  // Tight NV12 copy: width * (height + height / 2) bytes, stride = width.
  virtual bool readNv12(std::vector<std::uint8_t>& out) = 0;
};

// Where the picture lies in the frames a capture hands on, when it does not
// fill them: a picture thinner than the encoders take, padded with black
// (a decoded file). An empty area is the whole frame.
struct PictureArea {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;

  bool whole() const { return width <= 0 || height <= 0; }
  bool operator==(const PictureArea&) const = default;
};

// Frame callbacks. Pixel pointers are valid only during the call.
using BgraFrameCallback = std::function<void(const std::uint8_t* pixels, int width,
                                             int height, int strideBytes,
                                             std::int64_t timestampUs)>;
using Nv12FrameCallback =
    std::function<void(const std::uint8_t* y, int yStride, const std::uint8_t* uv,
                       int uvStride, int width, int height, std::int64_t timestampUs)>;
using NativeFrameCallback = std::function<void(const std::shared_ptr<INativeFrame>& frame)>;
using EncodedFrameCallback = std::function<void(
    const std::shared_ptr<const EncodedAccessUnit>& unit, std::int64_t timestampUs)>;
using EndedCallback = std::function<void()>;
using ContentStateCallback = std::function<void(ContentState state)>;
using SizeChangedCallback = std::function<void(int width, int height)>;

// A capture source. Callbacks, the region and the reference size are set
// before start; each frame arrives through exactly one frame callback.
class ICapture {
 public:
  virtual ~ICapture() = default;
  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual int startFailure() const {
    return static_cast<int>(CaptureStartFailure::Generic);
  }
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual void setBgraCallback(BgraFrameCallback callback) = 0;
  virtual bool deliversNv12() const { return false; }
  virtual void setNv12Callback(Nv12FrameCallback) {}
  virtual bool deliversNativeFrames() const { return false; }
  virtual void setNativeFrameCallback(NativeFrameCallback) {}
  virtual bool deliversEncoded() const { return false; }
  virtual void setEncodedCallback(EncodedFrameCallback) {}
  virtual std::unique_ptr<IAudioSource> createAudioSource() { return nullptr; }
  virtual bool copyLatestFrame(std::vector<std::uint8_t>& /*pixels*/, int& /*width*/,
                               int& /*height*/) {
    return false;
  }
  virtual void setRegionReferenceSize(int /*width*/, int /*height*/) {}
  virtual void setEndedCallback(EndedCallback) {}
  virtual void setContentStateCallback(ContentStateCallback) {}
  virtual ContentState contentState() const { return ContentState::Live; }
  virtual void setSizeChangedCallback(SizeChangedCallback) {}
  virtual void setRegion(int /*x*/, int /*y*/, int /*width*/, int /*height*/) {}
  virtual std::shared_ptr<FullFrameRequest> requestFullFrame() { return nullptr; }
  // How the YUV values of the NV12 frames are meant; unspecified unless the
  // source knows (a decoded file). Read on the delivering thread.
  virtual VideoColour nv12Colour() const { return {}; }
  // Where the picture lies in the NV12 frames; the whole frame unless the
  // source padded it. Read on the delivering thread.
  virtual PictureArea nv12PictureArea() const { return {}; }
};

}  // namespace halvit
