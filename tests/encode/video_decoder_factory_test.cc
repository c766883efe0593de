// The build's decoder factory: what a receiver offers, and H.264 decoded by
// FFmpeg through the media module as the library's own decoder decodes it.
#include "encode/video_decoder_factory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "codec_harness.h"
#include "encode/h264_formats.h"
#include "media/engine/internal_decoder_factory.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

// Turns formats into text with their parameters, so that comparing two lists covers order and
// parameters too and a failure prints readable lines.
std::vector<std::string> texts(const std::vector<webrtc::SdpVideoFormat>& formats) {
  std::vector<std::string> out;
  for (const auto& f : formats) out.push_back(f.ToString());
  return out;
}

webrtc::VideoDecoder::Settings h264Settings() {
  webrtc::VideoDecoder::Settings settings;
  settings.set_codec_type(webrtc::kVideoCodecH264);
  settings.set_number_of_cores(1);
  settings.set_max_render_resolution(webrtc::RenderResolution(1920, 1080));
  return settings;
}

struct Picture {
  std::vector<std::uint8_t> y;
  int width = 0;
  int height = 0;
  std::uint32_t rtpTimestamp = 0;
  absl::optional<std::uint8_t> qp;
};

// Collects what a decoder delivers. A decoder may call either overload; the short one forwards to
// the long one with no QP, so both end in the same list. The luma is copied out, and nothing in
// the list depends on the frame after the call.
class Pictures : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    Decoded(frame, absl::nullopt, absl::nullopt);
    return 0;
  }
  void Decoded(webrtc::VideoFrame& frame, absl::optional<int32_t>,
               absl::optional<std::uint8_t> qp) override {
    const auto i420 = frame.video_frame_buffer()->ToI420();
    got.push_back({testing::lumaOf(*i420), i420->width(), i420->height(), frame.timestamp(), qp});
  }
  std::vector<Picture> got;
};

// Expects the library's own list, in its order, with AV1 added at the end. Each entry must also
// yield a decoder, so the factory cannot advertise what it would then refuse, while an unlisted
// codec gives null.
TEST(VideoDecoderFactory, OffersTheLibrarysFormatsAndAv1) {
  std::vector<webrtc::SdpVideoFormat> expected = webrtc::InternalDecoderFactory().GetSupportedFormats();
  expected.emplace_back("AV1");
  const auto factory = makeVideoDecoderFactory();
  const auto offered = factory->GetSupportedFormats();
  EXPECT_EQ(texts(offered), texts(expected));
  // Each offered format, and H.264 profiles beyond the list, has a decoder.
  std::vector<webrtc::SdpVideoFormat> decodable = offered;
  decodable.push_back(h264Format(webrtc::H264Profile::kProfileConstrainedHigh,
                                 webrtc::H264Level::kLevel5_2, "1"));
  for (const auto& format : decodable)
    EXPECT_NE(factory->CreateVideoDecoder(format), nullptr) << format.ToString();
  EXPECT_EQ(factory->CreateVideoDecoder(webrtc::SdpVideoFormat("H265")), nullptr);
}

// Decodes the same access units twice, with the library's decoder as the reference and with the
// factory's, and compares the pictures one by one. Without a usable ffmpeg command there is no
// input, and the test is skipped rather than failed.
TEST(VideoDecoderFactory, H264PicturesMatchTheLibrarysDecoder) {
  const std::vector<testing::H264Unit> made = testing::makeH264AccessUnits(320, 240, 12, 6);
  if (made.empty()) GTEST_SKIP() << "the ffmpeg command made no H.264 here";
  std::vector<testing::EncodedUnit> units;
  for (std::size_t i = 0; i < made.size(); ++i) {
    testing::EncodedUnit unit;
    unit.data = made[i].data;
    unit.keyframe = made[i].keyframe;
    unit.width = 320;
    unit.height = 240;
    // Video RTP time runs at 90 kHz, so 3000 ticks is one frame at 30 a second: unit 0 has 9000
    // and unit 2 has 15000. Distinct times let the checks below tell which unit a picture came
    // from.
    unit.rtpTimestamp = static_cast<std::uint32_t>(9000 + i * 3000);
    units.push_back(std::move(unit));
  }
  const std::vector<testing::DecodedPicture> library = testing::decodeH264(units);
  ASSERT_EQ(library.size(), units.size());

  auto decoder = makeVideoDecoderFactory()->CreateVideoDecoder(
      h264Format(webrtc::H264Profile::kProfileConstrainedHigh, webrtc::H264Level::kLevel5_2, "1"));
  ASSERT_NE(decoder, nullptr);
  ASSERT_TRUE(decoder->Configure(h264Settings()));
  Pictures pictures;
  decoder->RegisterDecodeCompleteCallback(&pictures);
  for (const testing::EncodedUnit& unit : units) {
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(unit.data.data(), unit.data.size()));
    image.SetTimestamp(unit.rtpTimestamp);
    image._frameType = unit.keyframe ? webrtc::VideoFrameType::kVideoFrameKey
                                     : webrtc::VideoFrameType::kVideoFrameDelta;
    EXPECT_EQ(decoder->Decode(image, false, 0), WEBRTC_VIDEO_CODEC_OK);
  }
  // One picture per access unit, as it arrives, with its RTP time.
  ASSERT_EQ(pictures.got.size(), units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pictures.got[i].width, 320);
    EXPECT_EQ(pictures.got[i].height, 240);
    EXPECT_EQ(pictures.got[i].rtpTimestamp, units[i].rtpTimestamp);
    EXPECT_TRUE(pictures.got[i].qp.has_value());
    // Exact equality is right here, unlike the PSNR floors for encoders: H.264 defines the decoded
    // samples bit for bit, so two conforming decoders agree on every one.
    EXPECT_EQ(pictures.got[i].y, library[i].y);
  }
  // Bytes that are not H.264 are refused, and the decoder goes on.
  const std::vector<std::uint8_t> noise(64, 0xA5);
  webrtc::EncodedImage bad;
  bad.SetEncodedData(webrtc::EncodedImageBuffer::Create(noise.data(), noise.size()));
  EXPECT_EQ(decoder->Decode(bad, false, 0), WEBRTC_VIDEO_CODEC_ERROR);
  EXPECT_EQ(decoder->Release(), WEBRTC_VIDEO_CODEC_OK);
}

// Points the module path at a file that does not exist. Creating a decoder still works; the
// failure shows as false from Configure, and Decode then reports an uninitialized decoder.
TEST(VideoDecoderFactory, H264WithoutTheMediaLibraryIsNotConfigured) {
  testing::LogCapture logs("h264-decoder");
  ::setenv("HALVIT_MEDIA_IO_MODULE", "/nonexistent/halvit-media-io.so", 1);
  // Two separate decoders fail in turn, so the single log line expected below shows that the
  // message is given once for both and not once per decoder.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto decoder = makeVideoDecoderFactory()->CreateVideoDecoder(webrtc::SdpVideoFormat("H264"));
    ASSERT_NE(decoder, nullptr);
    EXPECT_FALSE(decoder->Configure(h264Settings()));
    // The bytes open with a proper start code, so the refusal comes from the missing configuration
    // and not from unreadable input.
    const std::uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88};
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(unit, sizeof unit));
    EXPECT_EQ(decoder->Decode(image, false, 0), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  }
  ::unsetenv("HALVIT_MEDIA_IO_MODULE");
  // Said once, with the loader's reason.
  const auto said = logs.settledLines("H.264 decoder: the media library did not load");
  // Must hold before said[0] is read below.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("/nonexistent/halvit-media-io.so"), std::string::npos) << said[0];
}

}  // namespace
}  // namespace halvit
