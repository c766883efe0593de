// The software encoders the factory offers, encoding real frames that real
// decoders then decode: VP8 and VP9 (the library's libvpx decoders) and our
// AV1 encoder (dav1d, also after a trip through the library's AV1 RTP
// packetizer and depacketizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "codec_harness.h"
#include "api/video/nv12_buffer.h"
#include "encode/av1_obu.h"
#include "libyuv/convert_from.h"
#include "encode/software_encoder_factory.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "modules/rtp_rtcp/source/rtp_packetizer_av1.h"
#include "modules/rtp_rtcp/source/video_rtp_depacketizer_av1.h"

namespace halvit {
namespace {

using namespace halvit::testing;

constexpr int kWidth = 320;
constexpr int kHeight = 180;

// The name selects the encoder through its SDP format and the type fills the codec settings, so
// both must mean the same codec. The name also becomes the suffix of the test's name, which has to
// be unique and alphanumeric.
struct CodecCase {
  const char* name;
  webrtc::VideoCodecType type;
};

const CodecCase kCodecs[] = {
    {"VP8", webrtc::kVideoCodecVP8},
    {"VP9", webrtc::kVideoCodecVP9},
    {"AV1", webrtc::kVideoCodecAV1},
};

// Runs each test once per codec on a freshly started encoder at 320x180, 600 kbit/s and 30 frames
// a second. Encoded units gather in sink_ and the source luma in sources_, so a test compares
// decoded picture i with sources_[i]. That holds while no frame is dropped and frames are numbered
// from 0 without gaps.
class SoftwareCodecs : public ::testing::TestWithParam<CodecCase> {
 protected:
  void SetUp() override {
    factory_ = makeSoftwareEncoderFactory();
    encoder_ = factory_->CreateVideoEncoder(webrtc::SdpVideoFormat(GetParam().name));
    ASSERT_NE(encoder_, nullptr);
    codec_ = makeCodecSettings(GetParam().type, kWidth, kHeight, 600);
    ASSERT_EQ(encoder_->InitEncode(&codec_, encoderSettings()), 0);
    ASSERT_EQ(encoder_->RegisterEncodeCompleteCallback(&sink_), 0);
    encoder_->SetRates(rates(600000, 30));
  }
  // The encoder keeps a raw pointer to sink_, and sink_ is destroyed before encoder_ because
  // members go in reverse order of declaration. Releasing here stops the encoder while its
  // callback still exists. The null check covers a SetUp that failed to create one.
  void TearDown() override {
    if (encoder_) encoder_->Release();
  }

  // Encodes frames [first, first+count) and keeps their luma planes.
  void encode(int first, int count, int keyAt = -1) {
    // The default keyAt of -1 matches no frame, so every request is for a delta frame, the first
    // one included; the encoder has to start with a keyframe by itself. A failed ASSERT leaves
    // only this helper, not the calling test, which is why callers check the number of units
    // afterwards.
    for (int i = first; i < first + count; ++i) {
      auto buffer = makeScreenFrame(kWidth, kHeight, i);
      sources_.push_back(lumaOf(*buffer));
      std::vector<webrtc::VideoFrameType> types{i == keyAt ? webrtc::VideoFrameType::kVideoFrameKey
                                                           : webrtc::VideoFrameType::kVideoFrameDelta};
      ASSERT_EQ(encoder_->Encode(makeVideoFrame(buffer, i), &types), 0) << i;
    }
  }

  std::vector<DecodedPicture> decodeAll() {
    // The AV1 decoder helper takes bare byte vectors, while the VP8 and VP9 helper takes the units
    // with their metadata.
    if (GetParam().type == webrtc::kVideoCodecAV1) {
      std::vector<std::vector<uint8_t>> units;
      for (const auto& u : sink_.units) units.push_back(u.data);
      return decodeAv1(units);
    }
    return decodeVpx(GetParam().type, sink_.units);
  }

  std::unique_ptr<webrtc::VideoEncoderFactory> factory_;
  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  webrtc::VideoCodec codec_;
  EncodedSink sink_;
  std::vector<std::vector<uint8_t>> sources_;
};

// Encodes ten frames and checks each decoded picture against its source by PSNR. The 22 dB floor
// leaves room for lossy coding. The comparison with the previous source catches output that is
// shifted by a frame, which could still pass the floor when neighbouring frames look alike.
TEST_P(SoftwareCodecs, EncodedFramesDecodeToTheSourcePictures) {
  encode(0, 10);
  ASSERT_EQ(sink_.units.size(), 10u) << "no frame may be dropped at this rate";
  EXPECT_TRUE(sink_.units[0].keyframe);
  for (size_t i = 1; i < sink_.units.size(); ++i) EXPECT_FALSE(sink_.units[i].keyframe) << i;
  const auto decoded = decodeAll();
  // The loop below indexes sources_ by decoded position, so the counts must agree before it runs.
  ASSERT_EQ(decoded.size(), 10u);
  for (size_t i = 0; i < decoded.size(); ++i) {
    ASSERT_EQ(decoded[i].width, kWidth) << i;
    ASSERT_EQ(decoded[i].height, kHeight) << i;
    EXPECT_GT(psnr(decoded[i].y, sources_[i]), 22.0) << "frame " << i;
    // A decoded picture matches its own source better than the previous one.
    if (i > 0) EXPECT_GT(psnr(decoded[i].y, sources_[i]), psnr(decoded[i].y, sources_[i - 1]));
  }
  EXPECT_EQ(sink_.units[0].width, kWidth);
  EXPECT_EQ(sink_.units[0].height, kHeight);
}

// Frame 5 is requested as a keyframe, and a new decoder then gets only units 5, 6 and 7. If the
// keyframe or a later frame still referred to anything before it, these three would not decode to
// their sources.
TEST_P(SoftwareCodecs, KeyframeRequestGivesAKeyframeThatDecodesAlone) {
  encode(0, 8, /*keyAt=*/5);
  ASSERT_EQ(sink_.units.size(), 8u);
  for (size_t i = 0; i < sink_.units.size(); ++i)
    EXPECT_EQ(sink_.units[i].keyframe, i == 0 || i == 5) << i;
  // Decoding from the requested keyframe on, with nothing before it.
  std::vector<EncodedUnit> tail(sink_.units.begin() + 5, sink_.units.end());
  std::vector<DecodedPicture> decoded;
  if (GetParam().type == webrtc::kVideoCodecAV1) {
    std::vector<std::vector<uint8_t>> units;
    for (const auto& u : tail) units.push_back(u.data);
    decoded = decodeAv1(units);
  } else {
    decoded = decodeVpx(GetParam().type, tail);
  }
  // Decoded picture i belongs to source 5 + i: picture 0 is frame 5 and picture 2 is frame 7.
  ASSERT_EQ(decoded.size(), 3u);
  for (size_t i = 0; i < decoded.size(); ++i)
    EXPECT_GT(psnr(decoded[i].y, sources_[5 + i]), 22.0) << i;
}

// Measures one second of output (30 frames) at 1.5 Mbit/s and then at 150 kbit/s, each after 15
// unmeasured frames that let the rate control adapt. Frame numbers run on through all four calls:
// 0 to 14, 15 to 44, 45 to 59 and 60 to 89.
TEST_P(SoftwareCodecs, RateChangesMoveTheOutputSize) {
  // Noise fills any budget, so the output follows the rate, not the content.
  auto bytesFor = [&](int first, int count) -> size_t {
    // The sink keeps units from earlier calls, so only those added after this point are summed.
    // EXPECT is used below because ASSERT cannot be used in a lambda that returns a value.
    const size_t before = sink_.units.size();
    for (int i = first; i < first + count; ++i)
      EXPECT_EQ(encoder_->Encode(makeVideoFrame(makeNoiseFrame(kWidth, kHeight, i), i), nullptr), 0);
    size_t total = 0;
    for (size_t k = before; k < sink_.units.size(); ++k) total += sink_.units[k].data.size();
    return total;
  };
  size_t high = 0, low = 0;
  encoder_->SetRates(rates(1500000, 30));
  bytesFor(0, 15);  // settle
  high = bytesFor(15, 30);
  encoder_->SetRates(rates(150000, 30));
  bytesFor(45, 15);
  low = bytesFor(60, 30);
  // One second at each rate: within a loose band around the target.
  EXPECT_GT(high, 1500000 / 8 / 2) << high;
  // The target is 1500000 / 8 = 187500 bytes for the second, so the band is 93750 to 375000. The
  // low rate aims at 18750 bytes and may reach 37500. The last check also demands a factor of four
  // between the two, of the ten that the rates differ by.
  EXPECT_LT(high, 1500000 / 8 * 2) << high;
  EXPECT_LT(low, 150000 / 8 * 2) << low;
  EXPECT_LT(low * 4, high) << "high " << high << " low " << low;
}

// A picture whose every 8x8 block changes every frame at full contrast: at
// any quantizer each frame costs far more than a low rate gives it.
rtc::scoped_refptr<webrtc::I420Buffer> makeChurningFrame(int width, int height, int index) {
  auto buffer = webrtc::I420Buffer::Create(width, height);
  // Seeds an xorshift generator, which would stay at zero forever if it started there. The
  // multiplier is odd, so the product is nonzero for every index from 0 up. The same index gives
  // the same picture on each run.
  std::uint32_t state = 0x9E3779B9u * static_cast<std::uint32_t>(index + 1);
  for (int y = 0; y < height; y += 8) {
    for (int x = 0; x < width; x += 8) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const auto v = static_cast<std::uint8_t>(state >> 24);
      // Blocks are clipped at the edges: with a height of 180 the last row of blocks starts at 176
      // and is only 4 lines high.
      for (int row = y; row < std::min(y + 8, height); ++row)
        std::memset(buffer->MutableDataY() + row * buffer->StrideY() + x, v, std::min(8, width - x));
    }
  }
  for (int y = 0; y < (height + 1) / 2; ++y) {
    // Chroma 128 is neutral, so the picture is gray and all the cost lies in luma. Rounding up
    // covers odd sizes; 320x180 gives planes of 160x90.
    std::memset(buffer->MutableDataU() + y * buffer->StrideU(), 128, (width + 1) / 2);
    std::memset(buffer->MutableDataV() + y * buffer->StrideV(), 128, (width + 1) / 2);
  }
  return buffer;
}

// With frame dropping on, as the library's send streams have it, a rate the
// picture cannot fit in gives up frames: what is sent stays near the rate
// instead of piling up in the pacer ahead of the frames that follow.
TEST_P(SoftwareCodecs, WithFrameDroppingARateThePictureCannotFitGivesUpFrames) {
  // The frame drop setting is part of the codec settings handed to InitEncode, so the encoder that
  // SetUp started has to be released and started again. The rate is then set anew, at a tenth of
  // what SetUp used.
  encoder_->Release();
  codec_.SetFrameDropEnabled(true);
  ASSERT_EQ(encoder_->InitEncode(&codec_, encoderSettings()), 0);
  encoder_->SetRates(rates(60000, 30));
  constexpr int kFrames = 60;
  for (int i = 0; i < kFrames; ++i)
    ASSERT_EQ(encoder_->Encode(makeVideoFrame(makeChurningFrame(kWidth, kHeight, i), i), nullptr), 0);
  std::size_t bytes = 0;
  for (const auto& unit : sink_.units) bytes += unit.data.size();
  // Fewer than 30 of the 60 frames may come out. The byte limit below is 60000 / 8 = 7500 a
  // second, 15000 for two seconds, times three: 45000.
  EXPECT_LT(sink_.units.size(), static_cast<std::size_t>(kFrames) / 2);
  // Two seconds at 60 kbit/s, the first (key)frame's overshoot allowed.
  EXPECT_LT(bytes, 60000 / 8 * 2 * 3) << sink_.units.size() << " frames";
}

TEST_P(SoftwareCodecs, Nv12FramesEncodeLikeI420) {
  // Captures that deliver NV12 reach the encoder as NV12 buffers.
  for (int i = 0; i < 5; ++i) {
    auto i420 = makeScreenFrame(kWidth, kHeight, i);
    sources_.push_back(lumaOf(*i420));
    auto nv12 = webrtc::NV12Buffer::Create(kWidth, kHeight);
    // The conversion copies the luma plane as it is and interleaves U and V into one plane, so the
    // luma kept from the I420 frame is still the right reference for the decoded picture.
    libyuv::I420ToNV12(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(),
                       i420->DataV(), i420->StrideV(), nv12->MutableDataY(), nv12->StrideY(),
                       nv12->MutableDataUV(), nv12->StrideUV(), kWidth, kHeight);
    ASSERT_EQ(encoder_->Encode(makeVideoFrame(nv12, i), nullptr), 0);
  }
  ASSERT_EQ(sink_.units.size(), 5u);
  const auto decoded = decodeAll();
  ASSERT_EQ(decoded.size(), 5u);
  for (size_t i = 0; i < decoded.size(); ++i)
    EXPECT_GT(psnr(decoded[i].y, sources_[i]), 22.0) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(All, SoftwareCodecs, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

// Encodes six frames, splits each unit into RTP payloads, joins them again and decodes the result.
// Decoding the rebuilt bytes rather than the encoder's own shows that the OBU layout survives the
// trip.
TEST(Av1Encoder, OutputCrossesTheLibraryPacketizerAndDecodes) {
  auto factory = makeSoftwareEncoderFactory();
  auto encoder = factory->CreateVideoEncoder(webrtc::SdpVideoFormat("AV1"));
  ASSERT_NE(encoder, nullptr);
  webrtc::VideoCodec codec = makeCodecSettings(webrtc::kVideoCodecAV1, kWidth, kHeight, 600);
  EncodedSink sink;
  ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings()), 0);
  encoder->RegisterEncodeCompleteCallback(&sink);
  encoder->SetRates(rates(600000, 30));
  std::vector<std::vector<uint8_t>> sources;
  for (int i = 0; i < 6; ++i) {
    auto buffer = makeScreenFrame(kWidth, kHeight, i);
    sources.push_back(lumaOf(*buffer));
    ASSERT_EQ(encoder->Encode(makeVideoFrame(buffer, i), nullptr), 0);
  }
  encoder->Release();
  ASSERT_EQ(sink.units.size(), 6u);

  std::vector<std::vector<uint8_t>> reassembled;
  for (const EncodedUnit& unit : sink.units) {
    // Well-formed OBUs, a sequence header on the keyframe only.
    std::vector<Av1ObuInfo> obus;
    ASSERT_TRUE(parseAv1Obus(unit.data.data(), unit.data.size(), obus));
    // An empty result means that no sequence header was found, so this compares "has a header"
    // with "is a keyframe" and fails in both directions: a keyframe without one and a delta frame
    // with one.
    EXPECT_EQ(!extractAv1SequenceHeader(unit.data.data(), unit.data.size()).empty(),
              unit.keyframe);
    // The dependency descriptor inputs the RTP sender needs.
    ASSERT_TRUE(unit.info.generic_frame_info.has_value());
    EXPECT_EQ(unit.info.codecType, webrtc::kVideoCodecAV1);
    EXPECT_EQ(unit.info.template_structure.has_value(), unit.keyframe);

    webrtc::RtpPacketizer::PayloadSizeLimits limits;
    limits.max_payload_len = 300;  // forces fragmentation across packets
    webrtc::RtpPacketizerAv1 packetizer(
        unit.data, limits,
        unit.keyframe ? webrtc::VideoFrameType::kVideoFrameKey
                      : webrtc::VideoFrameType::kVideoFrameDelta,
        /*is_last_frame_in_picture=*/true);
    std::vector<std::vector<uint8_t>> payloads;
    // One packet object is filled again on every turn, so its payload is copied out before the
    // next NextPacket call overwrites it.
    webrtc::RtpPacketToSend packet(nullptr);
    while (packetizer.NextPacket(&packet)) {
      auto p = packet.payload();
      payloads.emplace_back(p.begin(), p.end());
    }
    ASSERT_FALSE(payloads.empty());
    if (unit.keyframe) EXPECT_GT(payloads.size(), 1u);
    // The views own nothing and point into payloads, which is complete by now and must stay alive
    // until the frame is assembled.
    std::vector<rtc::ArrayView<const uint8_t>> views(payloads.begin(), payloads.end());
    auto frame = webrtc::VideoRtpDepacketizerAv1().AssembleFrame(views);
    ASSERT_NE(frame, nullptr);
    // The assembled buffer goes away with frame at the end of this turn, so its bytes are copied.
    reassembled.emplace_back(frame->data(), frame->data() + frame->size());
  }
  const auto decoded = decodeAv1(reassembled);
  ASSERT_EQ(decoded.size(), 6u);
  for (size_t i = 0; i < decoded.size(); ++i) EXPECT_GT(psnr(decoded[i].y, sources[i]), 22.0) << i;
}

// Walks one encoder through its refusals before it starts successfully: encoding too early,
// another codec's settings, temporal layers (L1T3 asks for three) and null settings. The valid
// InitEncode afterwards shows that failed attempts do not block a later one.
TEST(Av1Encoder, RefusesWhatItCannotCode) {
  auto encoder = makeSoftwareEncoderFactory()->CreateVideoEncoder(webrtc::SdpVideoFormat("AV1"));
  EncodedSink sink;
  encoder->RegisterEncodeCompleteCallback(&sink);
  auto frame = makeVideoFrame(makeScreenFrame(kWidth, kHeight, 0), 0);
  EXPECT_EQ(encoder->Encode(frame, nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  webrtc::VideoCodec vp8 = makeCodecSettings(webrtc::kVideoCodecVP8, kWidth, kHeight);
  EXPECT_EQ(encoder->InitEncode(&vp8, encoderSettings()), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  webrtc::VideoCodec layered = makeCodecSettings(webrtc::kVideoCodecAV1, kWidth, kHeight);
  layered.SetScalabilityMode(webrtc::ScalabilityMode::kL1T3);
  EXPECT_EQ(encoder->InitEncode(&layered, encoderSettings()), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(encoder->InitEncode(nullptr, encoderSettings()), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  // A paused stream (zero rate) sends nothing.
  webrtc::VideoCodec codec = makeCodecSettings(webrtc::kVideoCodecAV1, kWidth, kHeight);
  ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings()), 0);
  encoder->SetRates(rates(0, 30));
  // At zero rate Encode still reports success; the frame reaches the sink as a drop instead of a
  // unit.
  EXPECT_EQ(encoder->Encode(frame, nullptr), 0);
  EXPECT_TRUE(sink.units.empty());
  EXPECT_EQ(sink.dropped, 1);
  encoder->SetRates(rates(300000, 30));
  EXPECT_EQ(encoder->Encode(frame, nullptr), 0);
  ASSERT_EQ(sink.units.size(), 1u);
  // The paused frame produced nothing, so the first unit after the pause has to be a keyframe for
  // a receiver to start from.
  EXPECT_TRUE(sink.units[0].keyframe);
  const auto info = encoder->GetEncoderInfo();
  EXPECT_EQ(info.implementation_name, "libaom");
  EXPECT_FALSE(info.is_hardware_accelerated);
}

}  // namespace
}  // namespace halvit
