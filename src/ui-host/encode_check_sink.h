#pragma once
// What the encode test learns of every encoded image: counts, key frames,
// whether key frames carry their sequence header (H.264 SPS, AV1 sequence
// header OBU first) and AV1 dependency information, and whether the
// decoder accepts each image. The first images are printed in detail.
//
// Threads: OnEncodedImage runs on whatever thread the encoder delivers on,
// one image at a time. The counters are plain: the mode reads them only
// after the encoder and the decoder have been released.
#include <cstdint>
#include <string>

#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_encoder.h"

namespace halvit {

class EncodeCheckSink final : public webrtc::EncodedImageCallback {
 public:
  // `decoder` (not owned) may be null: then nothing is decoded.
  EncodeCheckSink(std::string codec, int dumpFrames, webrtc::VideoDecoder* decoder)
      : codec(std::move(codec)), dumpFrames(dumpFrames), decoder(decoder) {}

  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo* info) override;
  void OnDroppedFrame(DropReason) override {}

  const std::string codec;  // upper-case: "VP8", "VP9", "AV1", "H264"
  const int dumpFrames;
  webrtc::VideoDecoder* const decoder;
  int decodeErrors = 0;
  int out = 0;
  int keys = 0;
  std::uint64_t bytes = 0;  // a long run at a high rate passes 4 GB
  int keyframesWithoutSequenceHeader = 0;
  int keyframesNotParsed = 0;           // AV1 key frames that are not a walk of OBUs
  int framesWithoutDependencyInfo = 0;  // AV1
};

// The decoded-picture counter the encode test gives its decoder.
class DecodeCounter final : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override;
  using webrtc::DecodedImageCallback::Decoded;

  int count = 0;
  int width = 0;  // of the last decoded frame
  int height = 0;
};

// Whether an H.264 access unit holds a sequence parameter set after a
// 00 00 01 start code.
bool h264HasSequenceParameterSet(const std::uint8_t* data, std::size_t size);

}  // namespace halvit
