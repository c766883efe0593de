/*
 * Inspects each image the encoder delivers and adds up what is wrong with it. OnEncodedImage
 * counts the image, decodes it if there is a decoder, prints the first few, and then makes the
 * checks that belong to the codec. Findings are only counted, and the result is always OK, so the
 * encoder keeps running and the mode judges the totals afterwards.
 */
#include "ui-host/encode_check_sink.h"

#include <algorithm>
#include <cstdio>

#include "api/video/video_frame.h"
#include "encode/av1_obu.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace halvit {

namespace {

constexpr int kH264NalSps = 7;
constexpr std::size_t kDumpBytes = 24;

}  // namespace

bool h264HasSequenceParameterSet(const std::uint8_t* data, std::size_t size) {
  // The bound leaves room for the byte after the start code, so fewer than 4 bytes find nothing. A
  // four-byte start code matches from its second zero. A header byte 0x67 masked with 0x1F gives
  // 7.
  for (std::size_t i = 0; i + 3 < size; ++i) {
    const bool startCode = data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1;
    if (startCode && (data[i + 3] & 0x1F) == kH264NalSps) return true;
  }
  return false;
}

webrtc::EncodedImageCallback::Result EncodeCheckSink::OnEncodedImage(
    const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) {
  const bool key = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
  const std::uint8_t* data = image.data();
  const std::size_t size = image.size();
  ++out;
  bytes += size;
  if (key) ++keys;

  if (decoder && decoder->Decode(image, false, 0) != WEBRTC_VIDEO_CODEC_OK) ++decodeErrors;

  // `out` already includes this image, so a limit of 2 prints images 1 and 2, and 0 prints none.
  if (out <= dumpFrames) {
    std::printf("  out %-3d %s %7zu bytes", out, key ? "KEY  " : "delta", size);
    if (codec == "AV1") std::printf("  %s", describeAv1Obus(data, size).c_str());
    std::printf("\n         ");
    for (std::size_t i = 0; i < std::min(size, kDumpBytes); ++i) std::printf(" %02x", data[i]);
    std::printf("\n");
  }

  if (codec == "AV1") {
    // Counted once per frame: no generic information at all, or a key frame
    // without the template structure a receiver needs to start.
    if (!info || !info->generic_frame_info) {
      ++framesWithoutDependencyInfo;
      if (!key) return Result(Result::OK);
    } else if (key && !info->template_structure) {
      ++framesWithoutDependencyInfo;
    }
    if (key) {
      bool parsed = false;
      // The two counters are independent, so one key frame can raise both.
      if (!av1HasSequenceHeaderFirst(data, size, parsed)) ++keyframesWithoutSequenceHeader;
      if (!parsed) ++keyframesNotParsed;
    }
  } else if (codec == "H264" && key) {
    if (!h264HasSequenceParameterSet(data, size)) ++keyframesWithoutSequenceHeader;
  }
  return Result(Result::OK);
}

int32_t DecodeCounter::Decoded(webrtc::VideoFrame& frame) {
  ++count;
  width = frame.width();
  height = frame.height();
  return 0;
}

}  // namespace halvit
