// What the encode test learns of each encoded image: the sequence-header
// and dependency checks on crafted H.264 and AV1 images, the decoder's
// refusals, and the dump of the first images.
#include "ui-host/encode_check_sink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/video/encoded_image.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "ui-host/stdout_capture.h"

namespace halvit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// TD, a sequence header of 2 bytes, then a frame of 3 bytes.
const Bytes kAv1Key{0x12, 0x00, 0x0A, 0x02, 0x11, 0x22, 0x32, 0x03, 0x1, 0x2, 0x3};

// Create copies the bytes into a buffer of its own, so the returned image stays valid after a
// temporary vector passed by a test is gone. The frame type comes from the flag alone, never from
// the bytes, which lets a case call any payload a key frame.
webrtc::EncodedImage image(const Bytes& bytes, bool key) {
  webrtc::EncodedImage image;
  image.SetEncodedData(webrtc::EncodedImageBuffer::Create(bytes.data(), bytes.size()));
  image._frameType =
      key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
  return image;
}

// The generic frame information is set in both variants; only the template structure depends on
// the flag. A frame with no information at all is made by passing a null pointer to the sink
// instead.
webrtc::CodecSpecificInfo dependencyInfo(bool templates) {
  webrtc::CodecSpecificInfo info;
  info.codecType = webrtc::kVideoCodecAV1;
  info.generic_frame_info = webrtc::GenericFrameInfo();
  if (templates) info.template_structure = webrtc::FrameDependencyStructure();
  return info;
}

// The low five bits of the byte after a 00 00 01 start code give the NAL type, and 7 is a sequence
// parameter set: 0x67, 0x27 and 0x07 all match, while 0x65 gives 5 and 0x68 gives 8. A four-byte
// start code matches too, as it ends in the three-byte one.
TEST(EncodeCheckSink, H264KeyFramesNeedASequenceParameterSet) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool key;
    int missing;
  };
  const Case cases[] = {
      {"sps, pps, idr",
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88},
       true,
       0},
      {"sps with nal_ref_idc 0", {0, 0, 1, 0x07, 0x42}, true, 0},
      {"sps as the last four bytes", {0x09, 0xF0, 0, 0, 1, 0x27}, true, 0},
      {"idr alone", {0, 0, 0, 1, 0x65, 0x88, 0x84}, true, 1},
      {"pps alone", {0, 0, 1, 0x68, 0xCE}, true, 1},
      {"start code cut off before the nal header", {0x65, 0x88, 0, 0, 1}, true, 1},
      {"7 without a start code", {0, 1, 0x67, 0x42}, true, 1},
      {"delta frames are not checked", {0, 0, 1, 0x41, 0x9A}, false, 0},
  };
  for (const Case& c : cases) {
    EncodeCheckSink sink("H264", 0, nullptr);
    // A missing parameter set is only counted: the sink still answers OK, so the encoder side sees
    // no error from a failed check.
    EXPECT_EQ(sink.OnEncodedImage(image(c.bytes, c.key), nullptr).error,
              webrtc::EncodedImageCallback::Result::OK);
    EXPECT_EQ(sink.keyframesWithoutSequenceHeader, c.missing) << c.what;
    EXPECT_EQ(sink.keys, c.key ? 1 : 0) << c.what;
    EXPECT_EQ(sink.bytes, c.bytes.size()) << c.what;
  }
}

// An OBU header holds its type in bits 3 to 6 and a size flag in bit 1, so 0x12 is a temporal
// delimiter, 0x0A a sequence header and 0x32 a frame. In the truncated case the size byte 0x80
// announces another byte that never comes, so the image counts both as not parsed and as lacking
// its header. The same damage in a delta frame counts as nothing.
TEST(EncodeCheckSink, Av1KeyFramesNeedTheirSequenceHeaderAndDependencyTemplates) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool key;
    int info;  // 0 none, 1 generic information, 2 with the template structure
    int withoutSequenceHeader;
    int notParsed;
    int withoutDependencyInfo;
  };
  const Case cases[] = {
      {"a good key frame", kAv1Key, true, 2, 0, 0, 0},
      {"a good delta frame", {0x12, 0x00, 0x32, 0x01, 0x5}, false, 1, 0, 0, 0},
      {"frame before the sequence header", {0x32, 0x01, 0x5, 0x0A, 0x01, 0x11}, true, 2, 1, 0, 0},
      {"no sequence header at all", {0x12, 0x00, 0x32, 0x01, 0x5}, true, 2, 1, 0, 0},
      {"truncated size field", {0x12, 0x00, 0x0A, 0x80}, true, 2, 1, 1, 0},
      {"key frame without templates", kAv1Key, true, 1, 0, 0, 1},
      {"key frame without any information", kAv1Key, true, 0, 0, 0, 1},
      {"delta frame without information", {0x12, 0x00, 0x32, 0x01, 0x5}, false, 0, 0, 0, 1},
      {"delta frames are not walked", {0x32, 0x80}, false, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EncodeCheckSink sink("AV1", 0, nullptr);
    const webrtc::CodecSpecificInfo info = dependencyInfo(c.info == 2);
    // Key frames must carry the template structure, whereas delta frames pass with generic
    // information alone. That is why value 1 counts as missing for a key frame but not for a delta
    // frame.
    sink.OnEncodedImage(image(c.bytes, c.key), c.info == 0 ? nullptr : &info);
    EXPECT_EQ(sink.keyframesWithoutSequenceHeader, c.withoutSequenceHeader) << c.what;
    EXPECT_EQ(sink.keyframesNotParsed, c.notParsed) << c.what;
    EXPECT_EQ(sink.framesWithoutDependencyInfo, c.withoutDependencyInfo) << c.what;
  }
}

// Refuses every second image it is given.
class PickyDecoder final : public webrtc::VideoDecoder {
 public:
  bool Configure(const Settings&) override { return true; }
  // The time is recorded before the verdict, so the size is already the number of the current
  // image: images 2 and 4 of five are refused.
  int32_t Decode(const webrtc::EncodedImage&, bool, int64_t renderTimeMs) override {
    renderTimes.push_back(renderTimeMs);
    return renderTimes.size() % 2 == 0 ? WEBRTC_VIDEO_CODEC_ERROR : WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback*) override { return 0; }
  int32_t Release() override { return 0; }
  std::vector<std::int64_t> renderTimes;
};

TEST(EncodeCheckSink, EveryImageGoesToTheDecoderAndRefusalsAreCounted) {
  PickyDecoder decoder;
  EncodeCheckSink sink("VP8", 0, &decoder);
  // Only the first image is a key frame. Refused images still count as output, hence 5 images and
  // 5 x 3 = 15 bytes beside 2 decode errors.
  for (int i = 0; i < 5; ++i) sink.OnEncodedImage(image({0x10, 0x02, 0x00}, i == 0), nullptr);
  EXPECT_EQ(decoder.renderTimes, std::vector<std::int64_t>(5, 0));
  EXPECT_EQ(sink.decodeErrors, 2);
  EXPECT_EQ(sink.out, 5);
  EXPECT_EQ(sink.keys, 1);
  EXPECT_EQ(sink.bytes, 15u);
}

TEST(EncodeCheckSink, DumpsTheFirstImagesOnly) {
  Bytes large(40);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i);
  std::string out;
  {
    testing::StdoutCapture capture;
    // The second argument limits how many images are dumped: 1 here, so the second identical image
    // must leave no trace in the text. The VP8 sink below counts from 1 again.
    EncodeCheckSink av1("AV1", 1, nullptr);
    const webrtc::CodecSpecificInfo info = dependencyInfo(true);
    av1.OnEncodedImage(image(kAv1Key, true), &info);
    av1.OnEncodedImage(image(kAv1Key, true), &info);
    EncodeCheckSink vp8("VP8", 2, nullptr);
    vp8.OnEncodedImage(image(large, false), nullptr);
    out = capture.out();
  }
  // The numbers in brackets are payload sizes without the OBU header and size bytes: (2 + 0) + (2
  // + 2) + (2 + 3) = 11 bytes. Only the AV1 image gets this list. The 40-byte image shows that the
  // hex row stops after 24 bytes, 00 to 17.
  EXPECT_EQ(out,
            "  out 1   KEY        11 bytes  TD(0) SEQ(2) FRAME(3)\n"
            "          12 00 0a 02 11 22 32 03 01 02 03\n"
            "  out 1   delta      40 bytes\n"
            "          00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17\n");
}

}  // namespace
}  // namespace halvit
