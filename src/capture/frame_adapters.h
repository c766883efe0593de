#pragma once
// Frames into the WebRTC library. `VideoFrameSource` is the source behind a
// stream's video track: it takes BGRA, NV12, GPU and pre-encoded frames, lets
// the library's adaptation choose size and rate, applies our height ceiling
// and the codec's longest-side limit, converts on the CPU where it must, and
// keeps timestamps rising. Two native buffers carry frames that must reach an
// encoder unconverted: `D3D11VideoFrameBuffer` (a GPU texture) and
// `EncodedFrameBuffer` (a file's own access unit).
//
// Threads: the push operations run on the capture's delivering thread, one
// at a time (the timestamp mapping is not locked). Settings are written and
// the counters read from any thread. ToI420 of either buffer may run on an
// encoder thread.
//
// Include only where frames meet the library: this header pulls libwebrtc.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "absl/types/optional.h"
#include "api/scoped_refptr.h"
#include "api/video/color_space.h"
#include "api/video/video_rotation.h"
#include "api/video/video_frame_buffer.h"
#include "capture/capture.h"
#include "capture/frame_buffer_pool.h"
#include "media/base/adapted_video_track_source.h"

namespace halvit {

// The storage text of the pre-encoded buffer; encoders tell the two native
// buffers apart by it.
inline constexpr std::string_view kEncodedStorageRepresentation = "halvit-encoded-au";

// Base of our native buffers. This libwebrtc has no storage_representation()
// on its buffers, so ours carry their own.
class HalvitNativeBuffer : public webrtc::VideoFrameBuffer {
 public:
  Type type() const override { return Type::kNative; }
  virtual std::string_view storageRepresentation() const { return {}; }
};

// The storage text of any buffer: empty for the library's own buffers and
// for a native buffer not made here.
std::string_view storageRepresentation(const webrtc::VideoFrameBuffer& buffer);

// A GPU frame; holding it keeps its pool texture out of the pool.
class D3D11VideoFrameBuffer : public HalvitNativeBuffer {
 public:
  explicit D3D11VideoFrameBuffer(std::shared_ptr<INativeFrame> frame)
      : nativeFrame_(std::move(frame)) {}
  const std::shared_ptr<INativeFrame>& nativeFrame() const { return nativeFrame_; }
  int width() const override;
  int height() const override;
  // Reads the texture back every call; null when that fails.
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override;

 private:
  std::shared_ptr<INativeFrame> nativeFrame_;
};

// An access unit as the source handed it on, at its library time.
struct HandedOnUnit {
  std::shared_ptr<const EncodedAccessUnit> unit;
  std::int64_t timestampUs = 0;
};

// A pre-encoded access unit; its pixels are never looked at.
class EncodedFrameBuffer : public HalvitNativeBuffer {
 public:
  explicit EncodedFrameBuffer(std::shared_ptr<const EncodedAccessUnit> unit,
                              std::vector<HandedOnUnit> earlierUnits = {})
      : accessUnit_(std::move(unit)), earlierUnits_(std::move(earlierUnits)) {}
  const std::shared_ptr<const EncodedAccessUnit>& accessUnit() const { return accessUnit_; }
  // The units handed on just before this one, oldest first. The library drops
  // a frame when the next is already queued behind it (its encoder queue ran
  // late); the passthrough encoder sends such a unit from here instead of
  // waiting for the file's next keyframe.
  const std::vector<HandedOnUnit>& earlierUnits() const { return earlierUnits_; }
  int width() const override;
  int height() const override;
  // A black picture of the unit's size (a side below 1 becomes 2).
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override;
  std::string_view storageRepresentation() const override {
    return kEncodedStorageRepresentation;
  }

 private:
  std::shared_ptr<const EncodedAccessUnit> accessUnit_;
  std::vector<HandedOnUnit> earlierUnits_;
};

// The library's rotation for clockwise degrees (0 for anything but 90, 180, 270).
webrtc::VideoRotation webrtcRotation(int degrees);
// The library's form of a colour description; none when nothing is said or
// a code point is one it does not know (it would send nonsense otherwise).
absl::optional<webrtc::ColorSpace> webrtcColorSpace(const VideoColour& colour);

// Null unless `buffer` is one of the two.
const EncodedFrameBuffer* asEncodedFrameBuffer(const webrtc::VideoFrameBuffer* buffer);
const D3D11VideoFrameBuffer* asD3D11VideoFrameBuffer(const webrtc::VideoFrameBuffer* buffer);

struct AdaptResult {
  bool deliver = false;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t cropX = 0;
  std::int32_t cropY = 0;
  std::int32_t cropWidth = 0;
  std::int32_t cropHeight = 0;
  // Where the cropped picture lands in the output: all of it, unless the
  // picture was padded into its frame, when the rest is black.
  PictureArea placed;
};

class VideoFrameSource : public rtc::AdaptedVideoTrackSource {
 public:
  static rtc::scoped_refptr<VideoFrameSource> create();

  // 4 bytes a pixel: blue, green, red, alpha.
  void pushBgra(const std::uint8_t* bgra, int width, int height, int strideBytes,
                std::int64_t timestampUs);
  // `colour`: how the YUV values are meant; the frame carries it to the
  // encoder and the wall when specified.
  // `picture`: where the picture lies in a frame it was padded into; it is
  // then fitted to the codec first and padded again after, so no scaling
  // blends it with its padding.
  void pushNv12(const std::uint8_t* y, int yStride, const std::uint8_t* uv, int uvStride,
                int width, int height, std::int64_t timestampUs,
                const VideoColour& colour = {}, const PictureArea& picture = {});
  void pushNative(const std::shared_ptr<INativeFrame>& frame);
  // Each unit's frame also carries the kEarlierUnitsCarried units before it.
  void pushEncoded(const std::shared_ptr<const EncodedAccessUnit>& unit,
                   std::int64_t timestampUs);
  static constexpr std::size_t kEarlierUnitsCarried = 8;

  // Read by the transport: frames handed on (encoded units included) and
  // the size of the last one.
  std::atomic<std::int64_t> framesAdapted{0};
  std::atomic<std::int32_t> outputWidth{0};
  std::atomic<std::int32_t> outputHeight{0};
  // Settings written by the transport; relaxed, a frame in flight may still
  // see the previous value.
  std::atomic<std::int32_t> maxOutputHeight{0};    // 0 = no ceiling
  std::atomic<std::int32_t> codecSizeLimit{4096};  // longest side the codec takes
  std::atomic<std::int32_t> minOutputWidth{0};     // floor of the ceiling; 0 = none
  std::atomic<std::int32_t> minOutputHeight{0};
  std::atomic<std::int32_t> nv12Output{0};  // 1: BGRA becomes NV12, else I420

  // Capture time -> library time, strictly rising. Public for tests; only the
  // pushing thread calls it.
  std::int64_t mapTimestamp(std::int64_t captureUs, std::int64_t nowUs);
  // A first capture time this far behind the library's clock or less is on
  // that clock (a loaded machine's first frame included); further, or ahead
  // of it, is a clock of its own.
  static constexpr std::int64_t kSameClockWithinUs = 10'000'000;
  // Output buffers allocated so far; the pushing thread only.
  std::size_t outputBuffersMade() const { return outputPool_.made(); }

  // VideoTrackSourceInterface.
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return true; }
  absl::optional<bool> needs_denoising() const override { return false; }

 protected:
  VideoFrameSource() = default;
  ~VideoFrameSource() override = default;

 private:
  // `timestampUs`: the frame's capture time in library time (mapTimestamp).
  // `picture`: where the picture lies in the frame (empty: all of it).
  AdaptResult adaptFrame(int width, int height, std::int64_t timestampUs,
                         const PictureArea& picture = {});
  void deliverNv12(const AdaptResult& r, const std::uint8_t* y, int yStride,
                   const std::uint8_t* uv, int uvStride, std::int64_t timestampUs,
                   const VideoColour& colour = {});
  // `rotation`: clockwise degrees the receiver is to turn the picture.
  void handOn(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer, std::int64_t timestampUs,
              const VideoColour& colour = {}, int rotation = 0);
  // Readies the output buffers for pictures of this size before they are
  // wanted, so the first frames of a stream convert into touched memory.
  void readyOutput(int width, int height);

  // Timestamp mapping and the codec-limit report: the pushing thread only.
  bool timestampOffsetSet_ = false;
  std::int64_t timestampOffsetUs_ = 0;
  std::int64_t lastTimestampUs_ = 0;
  std::int64_t lastCaptureTimestampUs_ = 0;
  std::int32_t loggedWidth_ = 0;  // the oversize input last reported
  std::int32_t loggedHeight_ = 0;
  std::vector<HandedOnUnit> recentUnits_;  // the pushing thread only; oldest first
  // Output pictures: the pushing thread only. As many as are readied: the
  // encoder holds about two while the next is converted. More are held only
  // while the encoder is late (its start, a busy machine); those come from
  // the allocator and go back to it, instead of staying 3 MB each (1080p)
  // for the rest of the stream.
  static constexpr std::size_t kKeptOutputPictures = 3;
  FrameBufferPool outputPool_{kKeptOutputPictures};
  std::uint64_t readiedFor_ = 0;  // size and format the output was last readied for
};

}  // namespace halvit
