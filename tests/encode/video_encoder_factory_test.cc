// The encoder factory on this machine, which has no hardware encoders: the
// software set, its order, the selection record and the passthrough rules.
#include "encode/video_encoder_factory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "codec_harness.h"
#include "encode/encoder_selection.h"
#include "encode/software_encoder_factory.h"

namespace halvit {
namespace {

using namespace halvit::testing;

std::vector<std::string> names(const std::vector<webrtc::SdpVideoFormat>& formats) {
  std::vector<std::string> out;
  for (const auto& f : formats) out.push_back(f.name);
  return out;
}

std::string implementationOf(webrtc::VideoEncoder& encoder) {
  return encoder.GetEncoderInfo().implementation_name;
}

TEST(VideoEncoderFactory, SoftwareFormatsInOrderWithoutH264) {
  auto factory = makeVideoEncoderFactory("", nullptr, "");
  const auto formats = factory->GetSupportedFormats();
  const auto n = names(formats);
  ASSERT_GE(n.size(), 3u);
  EXPECT_EQ(n[0], "VP8");
  EXPECT_EQ(n[1], "AV1");
  for (size_t i = 2; i < n.size(); ++i) EXPECT_EQ(n[i], "VP9") << i;
  EXPECT_EQ(formats[2].parameters.count("profile-id") ? formats[2].parameters.at("profile-id") : "0",
            "0");
}

TEST(VideoEncoderFactory, H264PassthroughAddsTheTwoH264FormatsAtTheEnd) {
  auto factory = makeVideoEncoderFactory("auto", nullptr, "h264");
  const auto formats = factory->GetSupportedFormats();
  ASSERT_GE(formats.size(), 5u);
  const auto& high = formats[formats.size() - 2];
  const auto& baseline = formats.back();
  EXPECT_EQ(high.name, "H264");
  EXPECT_EQ(high.parameters.at("profile-level-id"), "640c34");
  EXPECT_EQ(high.parameters.at("packetization-mode"), "1");
  EXPECT_EQ(baseline.parameters.at("profile-level-id"), "42e01f");
  EXPECT_EQ(names(formats)[0], "VP8");

  auto encoder = factory->CreateVideoEncoder(high);
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(implementationOf(*encoder), "HalvitPassthroughH264");
  // Without passthrough there is no H.264 encoder at all.
  EXPECT_EQ(makeVideoEncoderFactory("auto", nullptr, "")->CreateVideoEncoder(high), nullptr);
}

TEST(VideoEncoderFactory, CreateGivesSoftwareEncodersAndReportsThem) {
  struct Case {
    const char* preference;
    const char* format;
    const char* implementation;
    const char* library;
    bool asRequested;
  };
  const Case cases[] = {
      {"", "VP8", "libvpx", "libvpx", true},
      {"auto", "vp9", "libvpx", "libvpx", true},
      {"software", "VP9", "libvpx", "libvpx", true},
      {"auto", "AV1", "libaom", "libaom", true},
      {"ven_10de:dev_2684", "VP8", "libvpx", "libvpx", false},
      {"Auto", "AV1", "libaom", "libaom", false},
  };
  for (const Case& c : cases) {
    auto selection = std::make_shared<EncoderSelection>();
    selection->setRequested(c.preference);
    auto factory = makeVideoEncoderFactory(c.preference, selection, "");
    auto encoder = factory->CreateVideoEncoder(webrtc::SdpVideoFormat(c.format));
    ASSERT_NE(encoder, nullptr) << c.format;
    EXPECT_EQ(implementationOf(*encoder), c.implementation) << c.format;
    const auto s = selection->snapshot();
    EXPECT_EQ(s.kind, "software");
    EXPECT_EQ(s.name, "Software (CPU)");
    EXPECT_EQ(s.implementation, c.library);
    EXPECT_EQ(s.codec, upperCase(c.format));
    EXPECT_FALSE(s.hardware);
    EXPECT_FALSE(s.zeroCopy);
    EXPECT_EQ(s.asRequested, c.asRequested) << c.preference << " " << c.format;
    EXPECT_EQ(s.requested, c.preference);
  }
}

TEST(VideoEncoderFactory, EncodersFromTheFactoryEncode) {
  auto factory = makeVideoEncoderFactory("auto", nullptr, "");
  for (const char* name : {"VP8", "AV1", "VP9"}) {
    auto encoder = factory->CreateVideoEncoder(webrtc::SdpVideoFormat(name));
    ASSERT_NE(encoder, nullptr);
    const auto type = name[1] == 'V' ? webrtc::kVideoCodecAV1
                      : name[2] == '8' ? webrtc::kVideoCodecVP8
                                       : webrtc::kVideoCodecVP9;
    auto codec = makeCodecSettings(type, 320, 180);
    EncodedSink sink;
    ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings()), 0) << name;
    encoder->RegisterEncodeCompleteCallback(&sink);
    encoder->SetRates(rates(500000, 30));
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(encoder->Encode(makeVideoFrame(makeScreenFrame(320, 180, i), i), nullptr), 0);
    encoder->Release();
    ASSERT_EQ(sink.units.size(), 3u) << name;
    EXPECT_TRUE(sink.units[0].keyframe) << name;
    EXPECT_EQ(sink.units[0].info.codecType, type) << name;
  }
}

// How many threads a software encoder from the factory adds to the process
// once it has coded two pictures of the given size with the given cores.
struct EncoderThreads {
  std::size_t added = 0;
  std::size_t coded = 0;
  bool keyframe = false;
  int width = 0;
};

EncoderThreads threadsAddedBy(webrtc::VideoEncoderFactory& factory, const std::string& name,
                              int width, int height, int cores) {
  const auto type = name == "AV1" ? webrtc::kVideoCodecAV1
                    : name == "VP8" ? webrtc::kVideoCodecVP8
                                    : webrtc::kVideoCodecVP9;
  auto encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat(name));
  EXPECT_NE(encoder, nullptr) << name;
  EncoderThreads result;
  if (!encoder) return result;
  auto codec = makeCodecSettings(type, width, height, 4000);
  EncodedSink sink;
  const std::size_t before = threadsOfThisProcess();
  EXPECT_EQ(encoder->InitEncode(&codec, encoderSettings(cores)), 0) << name;
  encoder->RegisterEncodeCompleteCallback(&sink);
  encoder->SetRates(rates(4000000, 30));
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(encoder->Encode(makeVideoFrame(makeScreenFrame(width, height, i), i), nullptr), 0);
  const std::size_t after = threadsOfThisProcess();
  result.added = after > before ? after - before : 0;
  encoder->Release();
  result.coded = sink.units.size();
  result.keyframe = !sink.units.empty() && sink.units[0].keyframe;
  result.width = sink.units.empty() ? 0 : sink.units.back().width;
  return result;
}

// A software encoder given several cores splits each picture between
// threads. libvpx's VP8 rows spin while they wait for the row above: on cores
// another program shares, one preempted row leaves the others spinning and a
// 1080p stream falls to a few frames a second. VP9's and AV1's threads wait
// instead, but tiles and hand-overs still cost a quarter more CPU a frame than
// one thread, which codes a picture up to 1920x1200 in time. So the factory's
// encoders start no threads of their own for such pictures, however many cores
// the library offers; VP8 starts none at any size, and larger VP9 and AV1
// pictures keep the library's threads. A file's encoder (the transcode's)
// codes on the library's threads from its first frame to its last: what it
// writes never depends on the load of the machine.
TEST(VideoEncoderFactory, SoftwareEncodersStartNoThreadsUpTo1920x1200) {
  auto stream = makeVideoEncoderFactory("auto", nullptr, "");
  auto file = makeFileVideoEncoderFactory("auto", nullptr);
  struct Case {
    const char* codec;
    int width, height, cores;
    bool threads;
    bool forFile = false;
  };
  const Case cases[] = {
      {"VP8", 1920, 1080, 1, false},  {"VP8", 1920, 1080, 4, false},
      {"VP8", 1920, 1080, 16, false}, {"VP8", 3840, 2160, 16, false},
      {"VP9", 1920, 1080, 8, false},  {"VP9", 1920, 1200, 16, false},
      {"VP9", 3840, 2160, 8, true},   {"AV1", 1920, 1080, 8, false},
      {"AV1", 1920, 1200, 16, false}, {"AV1", 3840, 2160, 8, true},
      {"VP9", 640, 360, 8, true, true}, {"AV1", 640, 360, 8, true, true},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.codec) + " " + std::to_string(c.width) + "x" +
                             std::to_string(c.height) + ", " + std::to_string(c.cores) + " cores" +
                             (c.forFile ? ", for a file" : "");
    const EncoderThreads run =
        threadsAddedBy(c.forFile ? *file : *stream, c.codec, c.width, c.height, c.cores);
    // A thread left over from the encoder before may end meanwhile.
    if (c.threads) {
      EXPECT_GT(run.added, 0u) << what;
    } else {
      EXPECT_EQ(run.added, 0u) << what;
    }
    EXPECT_EQ(run.coded, 2u) << what;
    EXPECT_TRUE(run.keyframe) << what;
    EXPECT_EQ(run.width, c.width) << what;
  }
}

// VP9 at a rate far above what a screen needs (a direct LAN path keeps the
// target as a fixed rate) falls to libvpx's finest quantizer, where each frame
// costs much more CPU than at a quantizer no one could tell from it. The
// factory's VP9 codes no finer than libvpx quantizer 8 (q-index 32, the
// library's own limit for screen content) in every mode and layering; the
// library's VP9 on the same pictures goes finer, and ours still decodes close
// to the source.
struct Vp9Run {
  int finestQp = 1000;
  int coded = 0;
  double worstPsnr = 1000;
};

Vp9Run codeVp9AtAHighRate(webrtc::VideoEncoderFactory& factory, webrtc::VideoCodecMode mode,
                          int temporalLayers) {
  constexpr int kWidth = 640, kHeight = 360, kFrames = 30;
  auto encoder = factory.CreateVideoEncoder(webrtc::SdpVideoFormat("VP9"));
  EXPECT_NE(encoder, nullptr);
  Vp9Run run;
  if (!encoder) return run;
  auto codec = makeCodecSettings(webrtc::kVideoCodecVP9, kWidth, kHeight, 8000);
  codec.mode = mode;
  codec.VP9()->numberOfTemporalLayers = static_cast<unsigned char>(temporalLayers);
  codec.spatialLayers[0].numberOfTemporalLayers = static_cast<unsigned char>(temporalLayers);
  codec.simulcastStream[0].numberOfTemporalLayers = static_cast<unsigned char>(temporalLayers);
  EncodedSink sink;
  EXPECT_EQ(encoder->InitEncode(&codec, encoderSettings()), 0);
  encoder->RegisterEncodeCompleteCallback(&sink);
  encoder->SetRates(rates(8000000, 30));
  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> sources;
  for (int i = 0; i < kFrames; ++i) {
    sources.push_back(makeScreenFrame(kWidth, kHeight, i));
    EXPECT_EQ(encoder->Encode(makeVideoFrame(sources.back(), i), nullptr), 0);
  }
  encoder->Release();
  run.coded = static_cast<int>(sink.units.size());
  for (const EncodedUnit& unit : sink.units) run.finestQp = std::min(run.finestQp, unit.qp);
  const std::vector<DecodedPicture> pictures = decodeVpx(webrtc::kVideoCodecVP9, sink.units);
  EXPECT_EQ(pictures.size(), sink.units.size());
  for (std::size_t i = 0; i < pictures.size() && i < sources.size(); ++i)
    run.worstPsnr = std::min(run.worstPsnr, psnr(pictures[i].y, lumaOf(*sources[i])));
  return run;
}

TEST(VideoEncoderFactory, Vp9CodesNoFinerThanTheScreenQuantizerAtAnyRate) {
  auto factory = makeVideoEncoderFactory("auto", nullptr, "");
  struct Case {
    webrtc::VideoCodecMode mode;
    int temporalLayers;
  };
  const Case cases[] = {{webrtc::VideoCodecMode::kRealtimeVideo, 1},
                        {webrtc::VideoCodecMode::kRealtimeVideo, 2},
                        {webrtc::VideoCodecMode::kRealtimeVideo, 3},
                        {webrtc::VideoCodecMode::kScreensharing, 1}};
  for (const Case& c : cases) {
    const std::string what = std::string(c.mode == webrtc::VideoCodecMode::kScreensharing
                                             ? "screen"
                                             : "video") +
                             ", " + std::to_string(c.temporalLayers) + " temporal layers";
    const Vp9Run ours = codeVp9AtAHighRate(*factory, c.mode, c.temporalLayers);
    EXPECT_EQ(ours.coded, 30) << what;
    EXPECT_GE(ours.finestQp, 32) << what;
    EXPECT_GT(ours.worstPsnr, 40.0) << what;
  }
  // The same pictures and rate take the library's VP9 finer.
  auto library = makeSoftwareEncoderFactory();
  const Vp9Run plain = codeVp9AtAHighRate(*library, webrtc::VideoCodecMode::kRealtimeVideo, 1);
  EXPECT_EQ(plain.coded, 30);
  EXPECT_LT(plain.finestQp, 32);
}

TEST(VideoEncoderFactory, PassthroughOnlyForItsCodec) {
  auto selection = std::make_shared<EncoderSelection>();
  auto factory = makeVideoEncoderFactory("auto", selection, "av1");
  auto av1 = factory->CreateVideoEncoder(webrtc::SdpVideoFormat("AV1"));
  ASSERT_NE(av1, nullptr);
  auto codec = makeCodecSettings(webrtc::kVideoCodecAV1, 320, 180);
  ASSERT_EQ(av1->InitEncode(&codec, encoderSettings()), 0);
  EXPECT_EQ(implementationOf(*av1), "HalvitPassthroughAV1");
  EXPECT_EQ(selection->snapshot().kind, "passthrough");
  auto vp9 = factory->CreateVideoEncoder(webrtc::SdpVideoFormat("VP9"));
  ASSERT_NE(vp9, nullptr);
  EXPECT_EQ(implementationOf(*vp9), "libvpx");
}

TEST(VideoEncoderFactory, QueryCodecSupport) {
  auto plain = makeVideoEncoderFactory("", nullptr, "");
  auto h264 = makeVideoEncoderFactory("", nullptr, "H264");
  const auto h264Format = h264->GetSupportedFormats().back();
  struct Case {
    webrtc::VideoEncoderFactory* factory;
    webrtc::SdpVideoFormat format;
    absl::optional<std::string> mode;
    bool supported;
    bool efficient;
  };
  const Case cases[] = {
      {h264.get(), h264Format, absl::nullopt, true, true},
      {h264.get(), h264Format, std::string("L1T2"), false, false},
      {plain.get(), h264Format, absl::nullopt, false, false},
      {plain.get(), webrtc::SdpVideoFormat("VP9"), std::string("L1T1"), true, false},
      {plain.get(), webrtc::SdpVideoFormat("VP8"), absl::nullopt, true, false},
      {plain.get(), webrtc::SdpVideoFormat("AV1"), std::string("L1T1"), true, false},
      {plain.get(), webrtc::SdpVideoFormat("AV1"), std::string("L1T3"), false, false},
      {plain.get(), webrtc::SdpVideoFormat("H265"), absl::nullopt, false, false},
  };
  for (const Case& c : cases) {
    const auto support = c.factory->QueryCodecSupport(c.format, c.mode);
    EXPECT_EQ(support.is_supported, c.supported) << c.format.name << " " << c.mode.value_or("-");
    EXPECT_EQ(support.is_power_efficient, c.efficient) << c.format.name;
  }
}

TEST(VideoEncoderFactory, InventoryWithoutHardwareIsTheSoftwareRow) {
  const auto rows = listVideoEncoders();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "software");
  EXPECT_EQ(rows[0].label, "Software (CPU)");
  EXPECT_EQ(rows[0].vendor, "CPU");
  EXPECT_EQ(rows[0].detail, "libvpx / libaom");
  EXPECT_FALSE(rows[0].hardware);
  EXPECT_EQ(rows[0].codecs, (std::vector<std::string>{"VP8", "AV1", "VP9"}));
}

TEST(VideoEncoderFactory, NameHelpers) {
  EXPECT_EQ(upperCase("av1-x\xC3\xA9"), "AV1-X\xC3\xA9");
  struct Case {
    const char* codec;
    const char* library;
  };
  for (const Case& c : {Case{"vp9", "libvpx"}, Case{"VP8", "libvpx"}, Case{"AV1", "libaom"},
                        Case{"av1", "libaom"}, Case{"H264", "libwebrtc"}, Case{"", "libwebrtc"}})
    EXPECT_EQ(softwareLibraryFor(c.codec), c.library) << c.codec;
}

// The mean size of the frames a software encoder from the factory codes
// (past its first few), when frames are offered at 30 a second and one in
// `every` reaches it, and the library tells it that frames come at `toldFps`.
double meanCodedBytes(const std::string& name, int every, double toldFps) {
  constexpr int kWidth = 640, kHeight = 360, kCoded = 30, kSettling = 6;
  const auto type = name == "AV1" ? webrtc::kVideoCodecAV1
                    : name == "VP8" ? webrtc::kVideoCodecVP8
                                    : webrtc::kVideoCodecVP9;
  // Read when each frame is coded: the count so far, on the frames' clock.
  OfferedFrames offered;
  auto factory = makeVideoEncoderFactory("auto", nullptr, "", [&offered] { return offered; });
  auto encoder = factory->CreateVideoEncoder(webrtc::SdpVideoFormat(name));
  EXPECT_NE(encoder, nullptr) << name;
  if (!encoder) return 0;
  auto codec = makeCodecSettings(type, kWidth, kHeight, 600, 60);
  EncodedSink sink;
  EXPECT_EQ(encoder->InitEncode(&codec, encoderSettings()), 0) << name;
  encoder->RegisterEncodeCompleteCallback(&sink);
  encoder->SetRates(rates(600000, toldFps));
  for (int i = 0; i < kCoded; ++i) {
    const webrtc::VideoFrame frame = makeVideoFrame(makeNoiseFrame(kWidth, kHeight, i), i * every);
    offered = {static_cast<std::int64_t>(i) * every + 1, frame.timestamp_us() / 1000};
    EXPECT_EQ(encoder->Encode(frame, nullptr), 0);
  }
  encoder->Release();
  double bytes = 0;
  int counted = 0;
  for (std::size_t i = kSettling; i < sink.units.size(); ++i, ++counted)
    bytes += static_cast<double>(sink.units[i].data.size());
  return counted > 0 ? bytes / counted : 0;
}

// The library tells an encoder the rate frames reach it at after it dropped
// those that came while it was busy: an encoder that falls behind (a picture
// that moves everywhere, a busy machine, a stream's first frames) hears of a
// few frames a second, gives each a larger share of its rate, and codes
// frames that take longer still and send more than the rate allows, which
// then wait in the pacer. The factory's encoders budget each frame by the
// rate frames are offered at: while 30 a second are offered and only every
// third is coded, told 2, 10 or 30 a second, they code the same pictures no
// bigger than when every frame offered is coded.
TEST(VideoEncoderFactory, SoftwareEncodersBudgetFramesByTheRateTheyAreOffered) {
  for (const char* codec : {"VP8", "VP9", "AV1"}) {
    const double everyFrame = meanCodedBytes(codec, 1, 30);
    EXPECT_GT(everyFrame, 0) << codec;
    for (const double told : {2.0, 10.0, 30.0}) {
      EXPECT_LE(meanCodedBytes(codec, 3, told), everyFrame * 1.25)
          << codec << " told " << told << " fps";
    }
  }
}

}  // namespace
}  // namespace halvit
