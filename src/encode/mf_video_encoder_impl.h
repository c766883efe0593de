#pragma once
// The hardware encoder itself, shared by its two halves: set-up,
// configuration and rates (mf_video_encoder.cc) and the frame pipeline
// (mf_encoder_frames.cc). Include only there.
//
// Threads: the library calls everything on its encoder queue, one call at a
// time; the transform's events are polled there too. Only the selection
// record is shared, under its own mutex.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "common_video/h264/h264_bitstream_parser.h"
#include "encode/encoder_clock.h"
#include "encode/hardware_inventory.h"
#include "encode/mf_bitstream_fixups.h"
#include "encode/mf_encoder_stats.h"
#include "os/encoder_transform.h"

namespace webrtc {
class ScalableVideoController;
}

namespace halvit {

class EncoderSelection;

namespace mf {

// One frame handed to the transform and not yet matched with an output.
struct PendingFrame {
  std::uint32_t rtpTimestamp = 0;
  std::int64_t renderTimeMs = 0;
  std::int64_t ntpTimeMs = 0;
  int width = 0;
  int height = 0;
  std::int64_t sampleTime = 0;  // 100 ns units
};

// Consecutive failed submissions after which the transform is given up:
// VP9 and AV1 hand over to software, H.264 (which has no software encoder)
// opens the transform again.
constexpr int kFailuresBeforeRecovery = 3;
// Frames the transform may hold unanswered; older ones are forgotten so a
// transform that swallows frames cannot grow the queue without bound.
constexpr std::size_t kMaxPendingFrames = 120;

class MfVideoEncoder final : public webrtc::VideoEncoder {
 public:
  MfVideoEncoder(int codec, const webrtc::SdpVideoFormat& format,
                 std::optional<EncoderDevice> device, bool asRequested,
                 std::shared_ptr<EncoderSelection> selection,
                 std::shared_ptr<EncoderClock> clock);
  ~MfVideoEncoder() override;

  int InitEncode(const webrtc::VideoCodec* codecSettings, const Settings& settings) override;
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
  int32_t Release() override;
  int32_t Encode(const webrtc::VideoFrame& frame,
                 const std::vector<webrtc::VideoFrameType>* frameTypes) override;
  void SetRates(const RateControlParameters& parameters) override;
  EncoderInfo GetEncoderInfo() const override;

 private:
  // Set-up (mf_video_encoder.cc).
  bool openTransform();
  bool configureTransform(os::MfTransform* t);
  bool enableZeroCopy(os::MfTransform* t);
  bool setMediaTypes(os::MfTransform* t);
  void applyCodecProperties();
  void applyRateProperties();
  void setProperty(os::CodecApiProperty property, const os::PropVariant& value,
                   const char* nameOnFailure);
  void adoptTransform(os::MfActivate* activate, os::MfTransform* transform,
                      const std::string& name);
  void reportHardwareSelection(const std::string& mftName);
  void logRefused(const char* what, os::HRESULT hr);
  void drainForRelease();
  std::string codecName() const { return codecDisplayName(codec_); }

  // Frame pipeline (mf_encoder_frames.cc).
  os::ComPtr<os::MfSample> makeTextureSample(const webrtc::VideoFrameBuffer& buffer,
                                             std::int64_t sampleTime);
  os::ComPtr<os::MfSample> makeCpuSample(const webrtc::VideoFrame& frame,
                                         std::int64_t sampleTime);
  os::ComPtr<os::MfSample> wrapInSample(os::MfMediaBuffer* buffer, std::int64_t sampleTime);
  // 1: submitted; 0: dropped at the input budget; -1: the transform refused.
  int submitInput(os::MfSample* sample);
  void takeEvents();
  void pumpEvents();
  bool processOneOutput();
  void deliverOutput(os::MfSample* sample);
  std::vector<std::uint8_t> outputTypeSequenceHeader();
  std::int64_t frameDuration() const;
  int32_t recoverFromFailures();

  // Binding.
  std::string deviceId_;
  std::string deviceName_;
  std::uint64_t adapterLuid_ = 0;
  std::string vendorKey_;
  bool onCaptureAdapter_ = true;
  bool asRequested_ = true;
  std::shared_ptr<EncoderSelection> selection_;
  int codec_ = kCodecH264;
  std::shared_ptr<EncoderClock> clock_;

  // Apartment.
  bool comInitialized_ = false;
  bool comInitAttempted_ = false;

  // The transform.
  os::ComPtr<os::MfActivate> activate_;
  os::ComPtr<os::MfTransform> transform_;
  os::ComPtr<os::CodecApi> codecApi_;
  os::ComPtr<os::MfMediaEventGenerator> eventGenerator_;
  os::ComPtr<os::MfDxgiDeviceManager> deviceManager_;
  bool isAsync_ = false;
  bool zeroCopyOffered_ = false;
  bool cpuInputOnly_ = false;
  std::string rejected_;

  // Output side.
  webrtc::EncodedImageCallback* callback_ = nullptr;
  webrtc::H264BitstreamParser h264Parser_;
  std::deque<PendingFrame> pending_;
  std::vector<std::uint8_t> sequenceHeader_;  // H.264 SPS and PPS from the output type
  Av1OutputState av1Output_;                  // holds the AV1 sequence header cache
  std::unique_ptr<webrtc::ScalableVideoController> av1Structure_;
  std::vector<std::uint8_t> nv12Scratch_;

  // Pacing and statistics.
  MfEncoderStats stats_;
  bool inputStarted_ = false;
  int consecutiveFailures_ = 0;

  // Settings.
  webrtc::VideoCodec codecSettings_{};
  std::optional<Settings> encoderSettings_;
  int profile_ = 1;
  int width_ = 0;
  int height_ = 0;
  int fps_ = 30;
  std::uint32_t targetBps_ = 0;
  std::uint32_t maxBps_ = 0;
  std::uint32_t gopSize_ = 0;
  std::int64_t frameIndex_ = 0;
  int inputRequests_ = 0;
  bool keyframePending_ = true;
  bool cabacRequested_ = false;
};

}  // namespace mf
}  // namespace halvit
