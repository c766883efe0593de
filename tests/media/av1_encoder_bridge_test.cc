// The AV1 bridge between our encoder and the MP4 writer, driven through a
// scripted encoder that returns real libaom OBUs in chosen shapes: what
// reaches the file (read back by the container library), the key-frame
// schedule, the encoder settings, and the failures it reports.
#include "media/av1_encoder_bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "encode/av1_encoder.h"
#include "encode/av1_obu.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "os/media_reader.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Frames go from encodeAv1Frame into a ScriptedEncoder, whose script answers each one with chosen
// bytes through the registered callback; the bridge passes what it accepts to the MP4 writer. The
// bytes come from realObus, which runs the real encoder once and cuts its units into OBUs that the
// tests join in new shapes. The fixture opens the writer before it builds the bridge, and a test
// drains the bridge and finishes the file before readBack opens it. The last two tests write no
// file and check the encoder settings and the codec record alone.
constexpr int kSide = 64;
constexpr std::int64_t kFrameHns = 333333;  // 30 fps

// One key unit and one delta unit from libaom, split into their OBUs.
struct RealObus {
  Bytes temporalDelimiter, sequenceHeader, keyFrame, deltaFrame;
};

// The bytes are copied out because the image is only lent for the length of the call.
class Collect : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo*) override {
    units.emplace_back(image.data(), image.data() + image.size());
    return Result(Result::OK);
  }
  std::vector<Bytes> units;
};

// Returns the first OBU of the type with its header and size field. A unit that does not parse or
// lacks the type gives an empty result, which SetUp uses to decide whether to skip.
Bytes obuOf(const Bytes& unit, int type) {
  std::vector<Av1ObuInfo> obus;
  if (!parseAv1Obus(unit.data(), unit.size(), obus)) return {};
  for (const Av1ObuInfo& o : obus)
    if (o.type == type)
      return Bytes(unit.begin() + o.offset, unit.begin() + o.offset + o.totalSize);
  return {};
}

const RealObus& realObus() {
  // A function-local static, so libaom runs once per process and the tests share the result.
  static const RealObus obus = [] {
    auto encoder = createAv1Encoder();
    Collect collect;
    webrtc::VideoCodec codec;
    codec.codecType = webrtc::kVideoCodecAV1;
    codec.width = kSide;
    codec.height = kSide;
    codec.maxFramerate = 30;
    codec.startBitrate = 300;
    encoder->RegisterEncodeCompleteCallback(&collect);
    encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(
                                    webrtc::VideoEncoder::Capabilities(false), 1, 1200));
    for (int i = 0; i < 2; ++i) {
      auto buffer = webrtc::I420Buffer::Create(kSide, kSide);
      webrtc::I420Buffer::SetBlack(buffer.get());
      // One bright pixel at column 0, then at column 7: the second picture differs from the first,
      // so the delta frame has a change to code.
      buffer->MutableDataY()[i * 7] = 255;
      encoder->Encode(webrtc::VideoFrame::Builder()
                          .set_video_frame_buffer(buffer)
                          .set_timestamp_rtp(3000 * i)
                          .build(),
                      nullptr);
    }
    RealObus o;
    // Any other number of units leaves the fields empty, and the fixture's tests are then skipped.
    // The same happens if a frame comes as separate header and tile group OBUs, since obuOf looks
    // for the combined type.
    if (collect.units.size() == 2) {
      o.temporalDelimiter = obuOf(collect.units[0], kAv1ObuTemporalDelimiter);
      o.sequenceHeader = obuOf(collect.units[0], kAv1ObuSequenceHeader);
      o.keyFrame = obuOf(collect.units[0], kAv1ObuFrame);
      o.deltaFrame = obuOf(collect.units[1], kAv1ObuFrame);
    }
    return o;
  }();
  return obus;
}

// The same OBU without its size field (its payload then runs to the end).
Bytes withoutSizeField(const Bytes& obu) {
  std::vector<Av1ObuInfo> parsed;
  parseAv1Obus(obu.data(), obu.size(), parsed);
  // Clears the flag that says a size follows, so 0x32 becomes 0x30, and then skips the size bytes
  // by starting at payloadOffset. Only the first header byte is kept, so the input must parse and
  // have no extension byte.
  Bytes out = {static_cast<std::uint8_t>(obu[0] & ~0x02)};
  out.insert(out.end(), obu.begin() + parsed[0].payloadOffset, obu.end());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// An encoder whose output per frame is scripted.
class ScriptedEncoder : public webrtc::VideoEncoder {
 public:
  // One output of the encoder; a frame may give none, one or several of them.
  struct Out {
    Bytes data;
    bool key = false;
    std::uint32_t rtpShift = 0;  // added to the frame's own timestamp
  };
  // Called with the zero-based number of the Encode call. The default returns an empty list, as an
  // encoder does that holds a frame back.
  std::function<std::vector<Out>(int frame)> script = [](int) { return std::vector<Out>{}; };
  int encodeResult = WEBRTC_VIDEO_CODEC_OK;
  int initResult = WEBRTC_VIDEO_CODEC_OK;

  // What the bridge passed in, kept for the tests to check.
  webrtc::VideoCodec codec;
  int cores = 0;
  std::uint32_t ratesBps = 0;
  double ratesFps = 0;
  // One entry for each Encode call, failing calls included, so its size also numbers the calls for
  // the script.
  std::vector<bool> keyRequested;

  int InitEncode(const webrtc::VideoCodec* c, const Settings& settings) override {
    codec = *c;
    cores = settings.number_of_cores;
    return initResult;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return 0;
  }
  int32_t Release() override { return 0; }
  int32_t Encode(const webrtc::VideoFrame& frame,
                 const std::vector<webrtc::VideoFrameType>* types) override {
    // Only a list of exactly one key entry counts as a request; a null list or a delta entry is
    // recorded as false.
    keyRequested.push_back(types && types->size() == 1 &&
                           types->front() == webrtc::VideoFrameType::kVideoFrameKey);
    // A scripted failure returns before the script runs, so no output reaches the callback for
    // that frame.
    if (encodeResult != WEBRTC_VIDEO_CODEC_OK) return encodeResult;
    for (const Out& out : script(static_cast<int>(keyRequested.size()) - 1)) {
      webrtc::EncodedImage image;
      image.SetEncodedData(webrtc::EncodedImageBuffer::Create(out.data.data(), out.data.size()));
      image._frameType = out.key ? webrtc::VideoFrameType::kVideoFrameKey
                                 : webrtc::VideoFrameType::kVideoFrameDelta;
      image.SetTimestamp(frame.timestamp() + out.rtpShift);
      // Output is delivered before Encode returns, which lets a test expect a bad unit to fail the
      // very call that submitted its frame.
      callback_->OnEncodedImage(image, nullptr);
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters& p) override {
    ratesBps = p.bitrate.get_sum_bps();
    ratesFps = p.framerate_fps;
  }
  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "scripted";
    info.is_hardware_accelerated = false;
    return info;
  }

 private:
  webrtc::EncodedImageCallback* callback_ = nullptr;
};

// A grey 4:2:0 picture: 64 x 64 = 4096 luma bytes, then 2048 chroma bytes, 6144 in all. The U and
// V values share rows, which is why the chroma stride equals the full width.
os::MediaSample picture() {
  os::MediaSample s;
  s.kind = os::MediaSample::Kind::video;
  s.width = kSide;
  s.height = kSide;
  s.stride = kSide;
  s.uvStride = kSide;
  s.uvOffset = kSide * kSide;
  s.data.assign(kSide * kSide * 3 / 2, 128);
  return s;
}

struct Sample {
  Bytes data;
  bool key = false;
  std::int64_t timeUs = 0;
};

class Av1Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (realObus().keyFrame.empty() || realObus().deltaFrame.empty() ||
        realObus().sequenceHeader.empty())
      GTEST_SKIP() << "libaom gave no key and delta frame here";
    // The process id keeps test processes that run at the same time from writing to the same file.
    path_ = (fs::temp_directory_path() / ("halvit-av1-bridge-" + std::to_string(::getpid()) + ".mp4")).string();
    context_.width = kSide;
    context_.height = kSide;
    context_.fps = 30;
    context_.bitrate = 300000;
    context_.gop = 30;
    int error = 0;
    ASSERT_TRUE(writer_.open(path_, error));
    // The bridge works on the fixture's own context, result, writer and counter, so a test can
    // change context_ after this and read result_ and written_ directly.
    bridge_ = std::make_unique<Av1EncodeContext>(context_, result_, writer_, written_);
    auto scripted = std::make_unique<ScriptedEncoder>();
    // Taken before ownership moves into the bridge; the pointer is good for as long as bridge_
    // keeps the encoder.
    encoder_ = scripted.get();
    std::string description;
    bridge_->encoder =
        configureAv1Encoder(std::move(scripted), context_, *bridge_->collector, description);
    ASSERT_TRUE(bridge_->encoder);
    EXPECT_EQ(description, "scripted (software)");
  }
  // This also runs after a skipped SetUp, when path_ is still empty; removing a file that does not
  // exist is not an error.
  void TearDown() override { fs::remove(path_); }

  // The video samples of the finished file, as the container library reads them.
  std::vector<Sample> readBack(Bytes* codecPrivate) {
    std::vector<Sample> samples;
    std::unique_ptr<os::MediaReader> reader;
    // A file that cannot be opened gives no samples, so the caller's check of the count catches
    // it.
    if (os::failed(os::MediaReader::open(path_, reader))) return samples;
    const int stream = reader->defaultStream(os::MediaKind::video);
    if (stream < 0) return samples;
    *codecPrivate = reader->streams()[static_cast<std::size_t>(stream)].codecPrivate;
    // Compressed reading returns the stored bytes, which are what the tests compare.
    reader->selectCompressed(stream, false);
    os::MediaSample s;
    while (reader->read(s) == os::ReadStatus::sample) samples.push_back({s.data, s.keyframe, s.timeUs});
    return samples;
  }

  std::string path_;
  TranscodeContext context_;
  TranscodeResult result_;
  Mp4Writer writer_;
  std::uint64_t written_ = 0;
  // Declared after the objects it refers to, so it is destroyed before them.
  std::unique_ptr<Av1EncodeContext> bridge_;
  ScriptedEncoder* encoder_ = nullptr;
};

// Five frames give four samples. Frame 0 is dropped because no key unit came before it, and frames
// 1 to 4 give one sample each; the extra output of frame 4 matches no submitted frame and is
// dropped as well.
TEST_F(Av1Bridge, SamplesAreSizedOBUsWithTheHeaderInFrontOfKeyUnits) {
  const RealObus& o = realObus();
  const Bytes padding = {0x7A, 0x02, 0x00, 0x00};  // OBU_PADDING with two bytes
  encoder_->script = [&](int frame) -> std::vector<ScriptedEncoder::Out> {
    switch (frame) {
      case 0:  // a delta before any key unit
        return {{join({o.temporalDelimiter, o.deltaFrame}), false}};
      case 1:  // the first key unit, with its header and padding
        return {{join({o.temporalDelimiter, o.sequenceHeader, o.keyFrame, padding}), true}};
      case 2:  // the frame's size field left out
        return {{join({o.temporalDelimiter, withoutSizeField(o.deltaFrame)}), false}};
      case 3:  // a key unit without its own header
        return {{join({o.temporalDelimiter, o.keyFrame}), true}};
      default:  // output for a frame never submitted, then the frame's own
        // Frames are 3000 ticks apart at 90 kHz and 30 fps, so a shift of 1500 falls halfway
        // between two of them. Its key flag must not let it into the file.
        return {{join({o.temporalDelimiter, o.keyFrame}), true, 1500},
                {join({o.temporalDelimiter, o.deltaFrame}), false}};
    }
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(encodeAv1Frame(*bridge_, picture(), i * kFrameHns));
  // Draining comes before the counts are checked and the file is finished, so that no output is
  // still waiting in the bridge.
  ASSERT_TRUE(drainAv1Output(*bridge_));
  // submitted counts frames handed to the encoder, written_ the samples that reached the file; the
  // difference is the dropped frame 0.
  EXPECT_EQ(bridge_->submitted, 5u);
  EXPECT_EQ(written_, 4u);
  ASSERT_TRUE(writer_.finish(3000, 1024));

  Bytes config;
  const std::vector<Sample> samples = readBack(&config);
  ASSERT_EQ(samples.size(), 4u);
  // Delimiters and padding are gone, the delta frame of step 2 has its size field back, and the
  // key unit of step 3 carries the header remembered from step 1.
  const Bytes expected[] = {join({o.sequenceHeader, o.keyFrame}), o.deltaFrame,
                            join({o.sequenceHeader, o.keyFrame}), o.deltaFrame};
  const bool keys[] = {true, false, true, false};
  // Times are taken relative to the first sample, so the dropped frame 0 does not matter. The
  // tolerance of 12 us is just above one 90 kHz tick, which is about 11.1 us.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(samples[i].data, expected[i]);
    EXPECT_EQ(samples[i].key, keys[i]);
    // Frames 1 to 4 of a 30 fps input, on the writer's 90 kHz clock.
    EXPECT_NEAR(samples[i].timeUs - samples[0].timeUs, i * 33333, 12);
  }
  // The record is four fixed bytes followed by the whole sequence header OBU; 0x81 is the marker
  // bit together with version 1.
  ASSERT_GE(config.size(), 4u);
  EXPECT_EQ(config[0], 0x81);
  EXPECT_EQ(Bytes(config.begin() + 4, config.end()), o.sequenceHeader);
}

TEST_F(Av1Bridge, KeyFramesAreAskedForEveryGopSubmittedFrames) {
  // Changed after SetUp built the bridge, and it still takes effect on the schedule.
  context_.gop = 3;
  const RealObus& o = realObus();
  encoder_->script = [&](int) -> std::vector<ScriptedEncoder::Out> {
    // The encoder never returns a key unit here, so the schedule is shown to follow the submitted
    // frames and not the output.
    return {{join({o.temporalDelimiter, o.deltaFrame}), false}};
  };
  os::MediaSample unusable = picture();
  unusable.data.resize(10);  // planes do not fit: skipped, not counted
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(encodeAv1Frame(*bridge_, i == 1 ? unusable : picture(), i * kFrameHns));
  // Input 1 is skipped, though the call still succeeds, so inputs 0, 2, 3, 4, 5, 6 and 7 get the
  // numbers 0 to 6. With a GOP of 3, numbers 0, 3 and 6 ask for a key frame, which are inputs 0, 4
  // and 7.
  EXPECT_EQ(bridge_->submitted, 7u);
  EXPECT_EQ(encoder_->keyRequested,
            (std::vector<bool>{true, false, false, true, false, false, true}));
}

TEST_F(Av1Bridge, FailuresAreReported) {
  const RealObus& o = realObus();
  // A first key unit with no sequence header anywhere.
  encoder_->script = [&](int) -> std::vector<ScriptedEncoder::Out> {
    return {{join({o.temporalDelimiter, o.keyFrame}), true}};
  };
  EXPECT_FALSE(encodeAv1Frame(*bridge_, picture(), 0));
  EXPECT_EQ(result_.error, "The AV1 encoder produced no sequence header.");
  EXPECT_EQ(written_, 0u);

  // Cleared so that the text checked below can only come from the second failure.
  result_.error.clear();
  encoder_->encodeResult = WEBRTC_VIDEO_CODEC_ERROR;
  EXPECT_FALSE(encodeAv1Frame(*bridge_, picture(), kFrameHns));
  EXPECT_EQ(result_.error, "The AV1 encoder failed (-1).");
}

TEST(Av1EncoderSettings, RatesAndLimitsFromTheContext) {
  struct Case {
    double bitrate;
    double fps;
    unsigned kbps, maxKbps, minKbps, maxFramerate;
  };
  // In each row the maximum is 1.5 times the target and the minimum is 1000 kbps, or the target if
  // that is lower. Bitrates are cut to whole kbps, so 1000999 gives 1000; 29.97 fps becomes 30,
  // and 0.4 fps still gives 1.
  const Case cases[] = {
      {2500000.9, 29.97, 2500, 3750, 1000, 30},
      {400000, 0.4, 400, 600, 400, 1},
      {1000999, 59.5, 1000, 1500, 1000, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bitrate);
    TranscodeContext context;
    context.width = 1280;
    context.height = 720;
    context.fps = c.fps;
    context.bitrate = c.bitrate;
    auto scripted = std::make_unique<ScriptedEncoder>();
    ScriptedEncoder* e = scripted.get();
    TranscodeResult result;
    // Never opened, since this test sends no frame.
    Mp4Writer writer;
    std::uint64_t written = 0;
    Av1EncodeContext bridge(context, result, writer, written);
    std::string description;
    bridge.encoder = configureAv1Encoder(std::move(scripted), context, *bridge.collector, description);
    ASSERT_TRUE(bridge.encoder);
    EXPECT_EQ(e->codec.codecType, webrtc::kVideoCodecAV1);
    EXPECT_EQ(e->codec.width, 1280);
    EXPECT_EQ(e->codec.height, 720);
    EXPECT_EQ(e->codec.startBitrate, c.kbps);
    EXPECT_EQ(e->codec.maxBitrate, c.maxKbps);
    EXPECT_EQ(e->codec.minBitrate, c.minKbps);
    EXPECT_EQ(e->codec.maxFramerate, c.maxFramerate);
    EXPECT_EQ(e->codec.qpMax, 56u);
    EXPECT_EQ(e->codec.numberOfSimulcastStreams, 1);
    EXPECT_EQ(e->codec.simulcastStream[0].targetBitrate, c.kbps);
    EXPECT_TRUE(e->codec.simulcastStream[0].active);
    EXPECT_EQ(e->codec.GetScalabilityMode(), webrtc::ScalabilityMode::kL1T1);
    // An encoder that drops frames to hold its rate would leave gaps in the file.
    EXPECT_FALSE(e->codec.GetFrameDropEnabled());
    // The core count depends on the machine, so only its lower bound can be checked.
    EXPECT_GE(e->cores, 1);
    // The rate call gets bits per second cut to an integer, 2500000 for 2500000.9, and the frame
    // rate unrounded, unlike the codec settings above.
    EXPECT_EQ(e->ratesBps, static_cast<std::uint32_t>(c.bitrate));
    EXPECT_DOUBLE_EQ(e->ratesFps, c.fps);
  }
  // An encoder that refuses its settings gives none.
  TranscodeContext context;
  context.width = 64;
  context.height = 64;
  auto refusing = std::make_unique<ScriptedEncoder>();
  refusing->initResult = WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  TranscodeResult result;
  Mp4Writer writer;
  std::uint64_t written = 0;
  Av1EncodeContext bridge(context, result, writer, written);
  std::string description;
  EXPECT_FALSE(configureAv1Encoder(std::move(refusing), context, *bridge.collector, description));
}

TEST(Av1CodecConfig, RecordBytesFromTheSequenceHeader) {
  struct Case {
    int profile, level, tier, bitDepth;
    bool mono;
    int subX, subY, chromaPosition;
    std::uint8_t byte1, byte2;
  };
  // The first byte is the profile shifted left by 5 plus the level: 2 and 31 give 0x40 + 0x1F =
  // 0x5F. The second holds, from the top bit down, tier, high bit depth, 12-bit, monochrome, the
  // two subsampling flags and two bits of chroma position: row two gives 0x80 + 0x40 + 0x08 + 0x04
  // + 0x01 = 0xCD.
  const Case cases[] = {
      {0, 8, 0, 8, false, 1, 1, 0, 0x08, 0x0C},
      {0, 13, 1, 10, false, 1, 1, 1, 0x0D, 0xCD},
      {2, 31, 0, 12, true, 1, 1, 2, 0x5F, 0x7E},
      {1, 5, 0, 8, false, 0, 0, 0, 0x25, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    Av1SequenceHeaderStore store;
    // A short made-up OBU that need not agree with info: the record's fields come from info, and
    // these bytes are copied behind them unchanged.
    store.obu = {0x0A, 0x02, 0xAB, 0xCD};
    store.info.valid = true;
    store.info.seqProfile = c.profile;
    store.info.seqLevelIdx = c.level;
    store.info.seqTier = c.tier;
    store.info.bitDepth = c.bitDepth;
    store.info.monochrome = c.mono;
    store.info.subsamplingX = c.subX;
    store.info.subsamplingY = c.subY;
    store.info.chromaSamplePosition = c.chromaPosition;
    EXPECT_EQ(buildAv1CodecConfig(store), (Bytes{0x81, c.byte1, c.byte2, 0x00, 0x0A, 0x02, 0xAB, 0xCD}));
  }
}

}  // namespace
}  // namespace halvit
