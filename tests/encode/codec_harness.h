#pragma once
// Shared pieces of the encoder tests: screen-like frames, an encoded-image
// sink, real decoders (dav1d for AV1, the library's libvpx decoders for VP8
// and VP9, its H.264 decoder) and H.264 access units made by the ffmpeg command.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_encoder.h"
#include "modules/video_coding/include/video_codec_interface.h"

namespace halvit::testing {

// A desktop-like picture: flat background, text-like rows, a window that
// moves with `index`.
rtc::scoped_refptr<webrtc::I420Buffer> makeScreenFrame(int width, int height, int index);
// The screen frame with low-amplitude luma noise that differs every index:
// fine quantisers pay for it, coarse ones drop it.
rtc::scoped_refptr<webrtc::I420Buffer> makeNoiseFrame(int width, int height, int index);
webrtc::VideoFrame makeVideoFrame(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer,
                                  int index, int fps = 30);

webrtc::VideoCodec makeCodecSettings(webrtc::VideoCodecType type, int width, int height,
                                     int startKbps = 800, int fps = 30);
webrtc::VideoEncoder::Settings encoderSettings(int cores = 1);
webrtc::VideoEncoder::RateControlParameters rates(uint32_t bps, double fps);

struct EncodedUnit {
  std::vector<uint8_t> data;
  bool keyframe = false;
  int width = 0;
  int height = 0;
  uint32_t rtpTimestamp = 0;
  int qp = -1;
  webrtc::VideoRotation rotation = webrtc::kVideoRotation_0;
  absl::optional<webrtc::ColorSpace> colorSpace;
  webrtc::CodecSpecificInfo info;
};

class EncodedSink : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo* info) override;
  void OnDroppedFrame(DropReason) override { ++dropped; }
  std::vector<EncodedUnit> units;
  int dropped = 0;
};

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y;  // tight planes
  std::vector<uint8_t> u;
  std::vector<uint8_t> v;
};

// Decodes each unit in order; a unit that fails to decode gives an empty
// picture at its place.
std::vector<DecodedPicture> decodeAv1(const std::vector<std::vector<uint8_t>>& units);
std::vector<DecodedPicture> decodeVpx(webrtc::VideoCodecType type,
                                      const std::vector<EncodedUnit>& units);
// H.264 Annex B through the library's decoder.
std::vector<DecodedPicture> decodeH264(const std::vector<EncodedUnit>& units);

// The threads of this process now: an encoder's workers among them.
std::size_t threadsOfThisProcess();

std::vector<uint8_t> lumaOf(const webrtc::I420BufferInterface& buffer);
// The tight U and V planes.
std::vector<uint8_t> chromaUOf(const webrtc::I420BufferInterface& buffer);
std::vector<uint8_t> chromaVOf(const webrtc::I420BufferInterface& buffer);
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// H.264 Annex-B access units made by the ffmpeg command (libx264 when present,
// else the first H.264 encoder ffmpeg offers), keyframe every `gop` frames.
struct H264Unit {
  std::vector<uint8_t> data;
  bool keyframe = false;
};
// `preset` is x264's: "ultrafast" weights no prediction, faster ones weight P-frames.
std::vector<H264Unit> makeH264AccessUnits(int width, int height, int frames, int gop,
                                          const std::string& preset = "ultrafast");

}  // namespace halvit::testing
