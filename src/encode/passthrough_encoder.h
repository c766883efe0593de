#pragma once
// An encoder that does not encode: a video file's own access units (H.264
// Annex B or AV1 temporal units, inside EncodedFrameBuffer frames) go to the
// library as they are. Raw frames in between (privacy or placeholder cards)
// go through a substitute encoder of the same codec, and afterwards the
// file's units are held back until its next keyframe, so the wall never
// decodes a delta unit against a card picture. A unit the library dropped on
// its way here is sent late from the record the next frame carries; a gap
// wider than that record waits for the next keyframe too.
//
// Threads: the library calls everything on its encoder queue, one call at a
// time; only the selection record is shared, under its own mutex.
// Pulls libwebrtc headers: include where encoders are made.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "capture/capture.h"
#include "common_video/h264/h264_bitstream_parser.h"

namespace webrtc {
class ScalableVideoController;
}

namespace halvit {

class EncoderSelection;
class EncodedFrameBuffer;

class PassthroughVideoEncoder final : public webrtc::VideoEncoder {
 public:
  using SubstituteMaker = std::function<std::unique_ptr<webrtc::VideoEncoder>()>;

  PassthroughVideoEncoder(SubstituteMaker makeSubstitute,
                          std::shared_ptr<EncoderSelection> selection);
  ~PassthroughVideoEncoder() override;

  int InitEncode(const webrtc::VideoCodec* codecSettings, const Settings& settings) override;
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const webrtc::VideoFrame& frame,
                 const std::vector<webrtc::VideoFrameType>* frameTypes) override;
  void SetRates(const RateControlParameters& parameters) override;
  EncoderInfo GetEncoderInfo() const override;

 private:
  bool isAv1() const;
  const char* codecText() const;  // "AV1" or "H.264"
  int32_t sendAccessUnit(const webrtc::VideoFrame& frame, const EncodedAccessUnit& unit,
                         bool keyframeRequested);
  // Sends the units between the last one sent and `buffer`'s own when the
  // buffer carries every one of them; otherwise the gap holds as a loss.
  void sendDroppedUnits(const webrtc::VideoFrame& frame, const EncodedFrameBuffer& buffer);
  void emitUnit(const EncodedAccessUnit& unit, std::uint32_t rtpTimestamp, std::int64_t ntpMs,
                std::int64_t captureMs);
  // Events counted between log lines; a line at most every 5 s.
  struct ThrottledCount {
    std::uint64_t count = 0;
    std::int64_t lastLogMs = 0;
  };
  void countAndLog(ThrottledCount& counted, std::uint64_t events, const char* text);
  int32_t encodeSubstitute(const webrtc::VideoFrame& frame,
                           const std::vector<webrtc::VideoFrameType>* frameTypes);
  bool ensureSubstitute();
  void reportSelection();

  SubstituteMaker makeSubstitute_;
  std::shared_ptr<EncoderSelection> selection_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  webrtc::H264BitstreamParser h264Parser_;
  // The stream's PPS weights inter prediction: the parser cannot read such
  // slices (and says so at every frame), so delta units keep the last QP.
  bool weightedPrediction_ = false;
  int lastQp_ = -1;
  std::unique_ptr<webrtc::ScalableVideoController> av1Structure_;
  webrtc::VideoCodec codecSettings_;
  std::optional<Settings> encoderSettings_;
  std::optional<RateControlParameters> rates_;
  bool initialized_ = false;
  std::unique_ptr<webrtc::VideoEncoder> substitute_;
  bool substituteReady_ = false;
  bool substituteFailed_ = false;
  bool cardActive_ = false;
  bool waitingForIdr_ = true;
  bool hasLastSequence_ = false;
  std::int64_t lastSequence_ = 0;
  std::uint64_t heldCount_ = 0;
  ThrottledCount keyframeRequests_;
  ThrottledCount recoveredUnits_;
  std::uint32_t lastRtpTimestamp_ = 0;  // of the last unit sent
};

}  // namespace halvit
