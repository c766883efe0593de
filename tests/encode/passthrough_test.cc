// The passthrough encoder with real access units: H.264 made by the ffmpeg
// command, AV1 made by our own encoder; cards encoded in between.
#include "encode/passthrough_encoder.h"

#include <gtest/gtest.h>

#include <atomic>

#include "api/make_ref_counted.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "capture/frame_adapters.h"
#include "capture/placeholder_cards.h"
#include "codec_harness.h"
#include "support/log_capture.h"
#include "encode/av1_encoder.h"
#include "encode/encoder_selection.h"
#include "encode/video_encoder_factory.h"
#include "libyuv/convert.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace halvit {
namespace {

using namespace halvit::testing;

// All the fixtures, cards and codec settings here share this one size, and a test expects the text
// 320x180 in a log line, so a change here must be made there too.
constexpr int kWidth = 320;
constexpr int kHeight = 180;

// The capture starts at the first call and then serves the rest of the process. A test has to call
// this before the step whose log lines it counts. Tests whose message others also cause take a
// count first and look for the difference; an exact count holds only while nothing earlier in the
// process logged the same text.
LogCapture& logs() {
  static LogCapture capture("encode-passthrough");
  return capture;
}
// The needle may be a whole message or just a part of one: "arrived after a dropped frame" also
// counts the longer lines that name a frame number.
size_t lines(const std::string& needle) { return logs().settledLines(needle).size(); }

using Unit = std::shared_ptr<const EncodedAccessUnit>;

// The two vectors run in parallel: units[i] is the coding of lumas[i]. That holds only if the
// encoder gives back one unit for each picture, so the frame descriptor test checks for 24 units
// before it pairs them.
struct Av1File {
  std::vector<Unit> units;
  std::vector<std::vector<uint8_t>> lumas;  // source picture of each unit
};

// An AV1 "file" made by our encoder: keyframes where `keyAt` says.
const Av1File& av1File() {
  // Encoded once, at first use, and shared by the tests after that. The units are handed out as
  // pointers to const; a test that needs a different unit makes its own copy.
  static const Av1File file = [] {
    Av1File f;
    auto encoder = createAv1Encoder();
    auto codec = makeCodecSettings(webrtc::kVideoCodecAV1, kWidth, kHeight, 600);
    EncodedSink sink;
    encoder->InitEncode(&codec, encoderSettings());
    encoder->RegisterEncodeCompleteCallback(&sink);
    encoder->SetRates(rates(600000, 30));
    for (int i = 0; i < 24; ++i) {
      auto buffer = makeScreenFrame(kWidth, kHeight, i);
      f.lumas.push_back(lumaOf(*buffer));
      // Of the 24 pictures, 0 and 12 are asked for as keyframes. The card test depends on this
      // spacing: it goes back to the file at unit 8 and expects output again from unit 12.
      std::vector<webrtc::VideoFrameType> types{i % 12 == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                            : webrtc::VideoFrameType::kVideoFrameDelta};
      encoder->Encode(makeVideoFrame(buffer, i), &types);
    }
    encoder->Release();
    for (size_t i = 0; i < sink.units.size(); ++i) {
      auto unit = std::make_shared<EncodedAccessUnit>();
      unit->data = sink.units[i].data;
      unit->width = kWidth;
      unit->height = kHeight;
      // Taken from what the encoder reported, not from what was asked for above, so the tests'
      // check for keyframes at 0 and 12 also checks the fixture itself.
      unit->keyframe = sink.units[i].keyframe;
      // Numbered from 0 without holes, because the passthrough encoder takes a jump in these
      // numbers as a dropped frame and stops sending until a keyframe.
      unit->sequence = static_cast<int64_t>(i);
      f.units.push_back(unit);
    }
    return f;
  }();
  return file;
}

// Gives the H.264 units the same form as the AV1 ones, numbered by their place in the list. An
// empty list stays empty, and the callers check the size they expect.
std::vector<Unit> asUnits(const std::vector<H264Unit>& made) {
  std::vector<Unit> out;
  for (size_t i = 0; i < made.size(); ++i) {
    auto unit = std::make_shared<EncodedAccessUnit>();
    unit->data = made[i].data;
    unit->width = kWidth;
    unit->height = kHeight;
    unit->keyframe = made[i].keyframe;
    unit->sequence = static_cast<int64_t>(i);
    out.push_back(unit);
  }
  return out;
}

const std::vector<Unit>& h264File() {
  // Thirty units with a keyframe every ten, so at 0, 10 and 20; the hold and resume tests are
  // worked out from these places. The list is not 30 long if ffmpeg could not make it, so check
  // the size before indexing.
  static const std::vector<Unit> units = asUnits(makeH264AccessUnits(kWidth, kHeight, 30, 10));
  return units;
}

// The index decides the frame's time, while the sequence number travels inside the unit. The two
// are independent, so a test can skip or repeat units and still give each frame a time of its own.
webrtc::VideoFrame unitFrame(const Unit& unit, int index) {
  return makeVideoFrame(rtc::make_ref_counted<EncodedFrameBuffer>(unit), index);
}

// The card as a plain picture, which the passthrough encoder cannot forward and has to hand to its
// substitute encoder. libyuv names formats by the little-endian word, so its ARGB is B, G, R, A in
// memory and fits the BGRA rendering. A row is 320 * 4 = 1280 bytes.
rtc::scoped_refptr<webrtc::I420Buffer> privateCard() {
  const std::vector<uint8_t> bgra = renderPrivateCard(kWidth, kHeight);
  auto buffer = webrtc::I420Buffer::Create(kWidth, kHeight);
  libyuv::ARGBToI420(bgra.data(), kWidth * 4, buffer->MutableDataY(), buffer->StrideY(),
                     buffer->MutableDataU(), buffer->StrideU(), buffer->MutableDataV(),
                     buffer->StrideV(), kWidth, kHeight);
  return buffer;
}

// A passthrough encoder that is initialized and connected to a sink, ready for send(). The
// selection is declared before the encoder because members are built in that order and the encoder
// is given the member; the parameter has been moved from by then. Without a maker there is no
// substitute encoder for cards.
struct Harness {
  explicit Harness(webrtc::VideoCodecType type, PassthroughVideoEncoder::SubstituteMaker maker = {},
                   std::shared_ptr<EncoderSelection> sel = std::make_shared<EncoderSelection>())
      : selection(std::move(sel)),
        encoder(std::make_unique<PassthroughVideoEncoder>(std::move(maker), selection)) {
    // Starts the log capture before InitEncode, so that the line written when the encoder becomes
    // ready is caught.
    logs();
    codec = makeCodecSettings(type, kWidth, kHeight);
    // Kept for the test to check, since gtest's ASSERT macros return from the function and cannot
    // be used in a constructor. The member starts at -1, so it does not look like success before
    // this.
    init = encoder->InitEncode(&codec, encoderSettings());
    encoder->RegisterEncodeCompleteCallback(&sink);
  }
  // The frame index goes up with each call, also when the unit is a repeat or ends up held. It
  // therefore equals the unit's place in the file only when a test sends the file from the start
  // without skips.
  int send(const Unit& unit, bool requestKey = false) {
    std::vector<webrtc::VideoFrameType> types{requestKey ? webrtc::VideoFrameType::kVideoFrameKey
                                                         : webrtc::VideoFrameType::kVideoFrameDelta};
    return encoder->Encode(unitFrame(unit, frameIndex++), &types);
  }
  std::shared_ptr<EncoderSelection> selection;
  std::unique_ptr<webrtc::VideoEncoder> encoder;
  webrtc::VideoCodec codec;
  EncodedSink sink;
  int init = -1;
  int frameIndex = 0;
};

// Sends the whole file and compares the output byte for byte, then the H.264 details that go
// beside each unit, and last what the encoder reports about itself through the shared selection.
TEST(Passthrough, H264UnitsGoOutUnchanged) {
  const auto& file = h264File();
  ASSERT_EQ(file.size(), 30u) << "ffmpeg must be able to make the H.264 fixture";
  Harness h(webrtc::kVideoCodecH264);
  ASSERT_EQ(h.init, 0);
  for (const Unit& unit : file) ASSERT_EQ(h.send(unit), 0);
  ASSERT_EQ(h.sink.units.size(), file.size());
  int keys = 0;
  for (size_t i = 0; i < file.size(); ++i) {
    const EncodedUnit& out = h.sink.units[i];
    EXPECT_EQ(out.data, file[i]->data) << i;
    EXPECT_EQ(out.keyframe, file[i]->keyframe) << i;
    EXPECT_EQ(out.info.codecType, webrtc::kVideoCodecH264);
    EXPECT_EQ(out.info.codecSpecific.H264.idr_frame, file[i]->keyframe);
    EXPECT_EQ(out.info.codecSpecific.H264.packetization_mode,
              webrtc::H264PacketizationMode::NonInterleaved);
    EXPECT_EQ(out.info.codecSpecific.H264.temporal_idx, webrtc::kNoTemporalIdx);
    // H.264 quantizers run from 0 to 51 for 8-bit video, so a value in that range means one was
    // found for the unit.
    EXPECT_GE(out.qp, 0) << "slice QP read from the bitstream";
    EXPECT_LE(out.qp, 51);
    EXPECT_EQ(out.width, kWidth);
    // The unit goes out under its own frame's RTP time. The frame can be made again here because
    // the harness index and i both start at 0 and move together.
    EXPECT_EQ(out.rtpTimestamp, unitFrame(file[i], static_cast<int>(i)).timestamp());
    keys += out.keyframe;
  }
  // Keyframes at 0, 10 and 20 of 30 units.
  EXPECT_EQ(keys, 3);
  const auto s = h.selection->snapshot();
  EXPECT_EQ(s.kind, "passthrough");
  EXPECT_EQ(s.name, "Video file (no re-encode)");
  EXPECT_EQ(s.implementation, "Passthrough");
  EXPECT_EQ(s.codec, "H264");
  EXPECT_TRUE(s.zeroCopy);
  EXPECT_FALSE(s.hardware);
  EXPECT_TRUE(s.asRequested);
  // The selection outlives the encoder here, so Release has to clear the report or the snapshot
  // would go on naming an encoder that has stopped.
  h.encoder->Release();
  EXPECT_EQ(h.selection->snapshot().kind, "");
  EXPECT_EQ(lines("passthrough H.264 ready at 320x180 - sending the file's own bitstream, waiting "
                  "for its first IDR"),
            1u);
}

// The library's log lines that name weighted prediction.
class WeightedPredictionLines : public rtc::LogSink {
 public:
  // Listens at the most detailed level, so the message is counted whatever its severity. The
  // library keeps the bare pointer, which is why the destructor has to take it out again.
  WeightedPredictionLines() { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }
  ~WeightedPredictionLines() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    if (message.find("pred_weight_table") != std::string::npos) ++count;
  }
  // Atomic because the library calls OnLogMessage on whichever thread writes the line.
  std::atomic<int> count{0};
};

// x264 above its fastest preset weights P-frame prediction, which the QP
// parser cannot read and complained about at every frame: such units go out
// with the last QP read, without a log line each.
TEST(Passthrough, WeightedPredictionUnitsAreSentWithoutALogLineEach) {
  const std::vector<Unit> units = asUnits(makeH264AccessUnits(kWidth, kHeight, 60, 30, "veryfast"));
  ASSERT_EQ(units.size(), 60u) << "ffmpeg must be able to make the H.264 fixture";
  // Declared before the harness, so it listens from the encoder's InitEncode until after the
  // encoder is destroyed. Inside this test the name hides the lines() function.
  WeightedPredictionLines lines;
  Harness h(webrtc::kVideoCodecH264);
  ASSERT_EQ(h.init, WEBRTC_VIDEO_CODEC_OK);
  for (const Unit& unit : units) ASSERT_EQ(h.send(unit), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(h.sink.units.size(), 60u);
  // Holds for all 60 units, so one whose own QP cannot be read must still carry an earlier
  // reading.
  for (const EncodedUnit& unit : h.sink.units) EXPECT_GT(unit.qp, 0);
  EXPECT_EQ(lines.count, 0);
}

TEST(Passthrough, Av1UnitsGoOutUnchangedWithFrameDescriptors) {
  const auto& file = av1File();
  ASSERT_EQ(file.units.size(), 24u);
  Harness h(webrtc::kVideoCodecAV1);
  for (const Unit& unit : file.units) ASSERT_EQ(h.send(unit), 0);
  ASSERT_EQ(h.sink.units.size(), file.units.size());
  std::vector<std::vector<uint8_t>> sent;
  for (size_t i = 0; i < file.units.size(); ++i) {
    const EncodedUnit& out = h.sink.units[i];
    EXPECT_EQ(out.data, file.units[i]->data);
    EXPECT_EQ(out.keyframe, i % 12 == 0) << i;
    EXPECT_EQ(out.info.codecType, webrtc::kVideoCodecAV1);
    EXPECT_TRUE(out.info.generic_frame_info.has_value());
    // The template structure tells a receiver how to read the frame descriptors that follow, so it
    // goes with each keyframe, where a receiver can start, and is not repeated on the delta units.
    EXPECT_EQ(out.info.template_structure.has_value(), out.keyframe);
    if (out.keyframe) {
      ASSERT_EQ(out.info.template_structure->resolutions.size(), 1u);
      EXPECT_EQ(out.info.template_structure->resolutions[0].Width(), kWidth);
    }
    sent.push_back(out.data);
  }
  const auto decoded = decodeAv1(sent);
  // AV1 coding loses detail, so the decoded pictures are compared with the source by PSNR and not
  // for equality.
  for (size_t i = 0; i < decoded.size(); ++i) EXPECT_GT(psnr(decoded[i].y, file.lumas[i]), 22.0) << i;
  EXPECT_EQ(h.encoder->GetEncoderInfo().implementation_name, "HalvitPassthroughAV1");
  EXPECT_EQ(h.selection->snapshot().codec, "AV1");
}

// Starts in the middle of the file, as a stream that joins late would. Units 7, 8 and 9 refer to
// pictures the receiver never got and are held; 10 is a keyframe, so 10, 11 and 12 make up the
// three units sent.
TEST(Passthrough, DeltaUnitsBeforeTheFirstKeyframeAreHeld) {
  const auto& file = h264File();
  ASSERT_EQ(file.size(), 30u);
  Harness h(webrtc::kVideoCodecH264);
  const size_t before = lines("passthrough: resumed on IDR after holding 3 frame(s)");
  for (size_t i = 7; i < 13; ++i) h.send(file[i]);
  ASSERT_EQ(h.sink.units.size(), 3u);
  EXPECT_EQ(h.sink.units[0].data, file[10]->data);
  EXPECT_EQ(lines("passthrough: resumed on IDR after holding 3 frame(s)"), before + 1);
}

// A file that waits for its stream offers its first unit again and again,
// marked to be told when it went out: the unit goes out once, says so, and
// every later offer of it (queued before the capture heard) is dropped; the
// units after it follow on without a wait for the next keyframe.
TEST(Passthrough, AnOfferedFirstUnitGoesOutOnceAndSaysSo) {
  const auto& file = h264File();
  ASSERT_EQ(file.size(), 30u);
  Harness h(webrtc::kVideoCodecH264);
  // A copy, because the file's units are shared between tests and must not carry this test's flag.
  auto first = std::make_shared<EncodedAccessUnit>(*file[0]);
  first->sent = std::make_shared<std::atomic<bool>>(false);
  ASSERT_EQ(h.send(first), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_TRUE(first->sent->load());
  // A repeated offer is dropped but still returns OK: the drop is expected and must not look like
  // an encoder failure to the caller.
  ASSERT_EQ(h.send(first), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(h.send(first), WEBRTC_VIDEO_CODEC_OK);
  // Units 1 to 4 follow sequence 0 directly, so the repeats must not have moved the expected
  // number on. One first unit and these four make the five outputs.
  for (size_t i = 1; i < 5; ++i) ASSERT_EQ(h.send(file[i]), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(h.sink.units.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(h.sink.units[i].data, file[i]->data) << i;
}

TEST(Passthrough, GapsHoldUntilTheNextKeyframe) {
  const auto& file = h264File();
  ASSERT_EQ(file.size(), 30u);
  Harness h(webrtc::kVideoCodecH264);
  for (size_t i = 0; i < 4; ++i) h.send(file[i]);
  ASSERT_EQ(h.sink.units.size(), 4u);
  // Unit 4 lost: 5..9 are held, 10 (a keyframe) resumes.
  const size_t gapLines = lines("arrived after a dropped frame");
  // Sends 5 to 11. Five units are held, then 10 and 11 go out, which brings the sink from 4 to 6.
  for (size_t i = 5; i < 12; ++i) h.send(file[i]);
  EXPECT_EQ(lines("passthrough: frame 5 arrived after a dropped frame - holding until the next IDR"),
            1u);
  EXPECT_EQ(lines("arrived after a dropped frame"), gapLines + 1) << "one line per wait";
  ASSERT_EQ(h.sink.units.size(), 6u);
  EXPECT_EQ(h.sink.units[4].data, file[10]->data);
  EXPECT_EQ(lines("passthrough: resumed on IDR after holding 5 frame(s)"), 1u);

  // A gap that lands on a keyframe is logged and sent at once.
  const size_t resumed = lines("passthrough: resumed on IDR");
  // Units 12 to 14 continue without a gap, then 20 jumps over 15 to 19. As 20 is itself a keyframe
  // nothing has to wait: 6 + 3 + 1 = 10 units are out.
  for (size_t i = 12; i < 15; ++i) h.send(file[i]);
  h.send(file[20]);
  EXPECT_EQ(lines("passthrough: frame 20 arrived after a dropped frame"), 1u);
  ASSERT_EQ(h.sink.units.size(), 10u);
  EXPECT_EQ(h.sink.units.back().data, file[20]->data);
  // No unit was held this time, so there is no wait to end and no line about resuming.
  EXPECT_EQ(lines("passthrough: resumed on IDR"), resumed);
}

// What the library's encoder stage makes of a source frame: RTP and NTP
// times from its capture time.
webrtc::VideoFrame asEncoderInput(const webrtc::VideoFrame& frame) {
  webrtc::VideoFrame out = frame;
  // The NTP time is 7 s ahead of the capture time, so the two cannot be mixed up unnoticed. The
  // division drops the part below a millisecond: 2,033,333 us becomes 2033 ms, then 9033 ms, then
  // 812,970 ticks of the 90 kHz RTP clock.
  const int64_t ntpMs = frame.timestamp_us() / 1000 + 7'000;
  out.set_ntp_time_ms(ntpMs);
  out.set_timestamp(static_cast<uint32_t>(90 * ntpMs));
  return out;
}

// Keeps copies of the frames. A copy shares the reference-counted buffer, so the units in it stay
// alive after the source has moved on.
struct FrameRecorder : rtc::VideoSinkInterface<webrtc::VideoFrame> {
  void OnFrame(const webrtc::VideoFrame& frame) override { frames.push_back(frame); }
  std::vector<webrtc::VideoFrame> frames;
};

// The source puts the units it pushed just before into each frame it makes. When frames are lost
// between source and encoder, the next one to arrive brings the missing units along, and the
// encoder sends them first, each at its own time. All frames are recorded here and the losses are
// made afterwards, by not encoding some of them.
TEST(Passthrough, UnitsDroppedOnTheWayToTheEncoderAreSentLateInTheirOwnTime) {
  const auto& file = h264File();  // keyframes at 0, 10 and 20
  ASSERT_EQ(file.size(), 30u);
  const auto range = [](size_t from, size_t to) {
    std::vector<size_t> out;
    for (size_t i = from; i < to; ++i) out.push_back(i);
    return out;
  };
  // In the last case one unit more is lost than a frame carries. The gap is then not filled in
  // part: the carried units are lost too, even a keyframe among them, and sending starts again at
  // 20. This expectation needs the first frame after the gap to fall between 11 and 19, so check
  // it if kEarlierUnitsCarried changes.
  struct Case {
    const char* name;
    std::vector<size_t> dropped;
    std::vector<size_t> held;  // never sent: the gap was wider than what frames carry
  } cases[] = {
      {"one", {5}, {}},
      {"three in a row", {5, 6, 7}, {}},
      {"two apart", {5, 15}, {}},
      {"a keyframe", {10}, {}},
      {"as many as a frame carries", range(4, 4 + VideoFrameSource::kEarlierUnitsCarried), {}},
      {"more than a frame carries", range(4, 5 + VideoFrameSource::kEarlierUnitsCarried),
       range(5 + VideoFrameSource::kEarlierUnitsCarried, 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = VideoFrameSource::create();
    auto* frames = static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source.get());
    FrameRecorder recorder;
    frames->AddOrUpdateSink(&recorder, rtc::VideoSinkWants());
    for (size_t i = 0; i < file.size(); ++i)
      source->pushEncoded(file[i], 2'000'000 + static_cast<int64_t>(i) * 33'333);
    frames->RemoveSink(&recorder);
    ASSERT_EQ(recorder.frames.size(), file.size());

    // A new encoder for each case, so no hold or sequence number is left from the case before. The
    // log is shared, which is why the gap lines are counted from here.
    Harness h(webrtc::kVideoCodecH264);
    const size_t gapLines = lines("arrived after a dropped frame");
    std::vector<webrtc::VideoFrameType> delta{webrtc::VideoFrameType::kVideoFrameDelta};
    for (size_t i = 0; i < file.size(); ++i) {
      if (std::find(c.dropped.begin(), c.dropped.end(), i) != c.dropped.end()) continue;
      ASSERT_EQ(h.encoder->Encode(asEncoderInput(recorder.frames[i]), &delta), 0);
    }

    std::vector<size_t> expected;
    for (size_t i = 0; i < file.size(); ++i) {
      // Dropped units count as lost only in a case that also has held ones. With only 5 dropped
      // and nothing held, unit 5 arrives late and all 30 are expected; in the wide gap both the
      // dropped and the held units are missing.
      const bool lost = (std::find(c.held.begin(), c.held.end(), i) != c.held.end()) ||
                        (!c.held.empty() && std::find(c.dropped.begin(), c.dropped.end(), i) !=
                                                c.dropped.end());
      if (!lost) expected.push_back(i);
    }
    ASSERT_EQ(h.sink.units.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
      const size_t i = expected[k];
      EXPECT_EQ(h.sink.units[k].data, file[i]->data) << "unit " << i;
      // Within the millisecond the stage rounds its times to.
      const uint32_t own = asEncoderInput(recorder.frames[i]).timestamp();
      // The unsigned difference read as signed gives the short distance between two times even
      // where the 32-bit RTP clock wraps. One millisecond is 90 ticks.
      EXPECT_LE(std::abs(static_cast<int32_t>(h.sink.units[k].rtpTimestamp - own)), 90)
          << "unit " << i;
      if (k > 0) {
        EXPECT_GT(static_cast<int32_t>(h.sink.units[k].rtpTimestamp -
                                       h.sink.units[k - 1].rtpTimestamp),
                  0)
            << "unit " << i;
      }
    }
    // A gap that the carried units fill is not logged; one that leads to a hold is logged once,
    // however many units wait.
    EXPECT_EQ(lines("arrived after a dropped frame"), gapLines + (c.held.empty() ? 0 : 1));
  }
}

// The file's rotation and colour cannot be written into its bitstream: the
// frame and every unit sent, late ones too, tell the wall beside it.
TEST(Passthrough, UnitsCarryTheFilesRotationAndColour) {
  const auto& file = h264File();  // keyframes at 0, 10 and 20
  ASSERT_EQ(file.size(), 30u);
  std::vector<Unit> turned;
  for (const Unit& unit : file) {
    // Changes are made on copies, since the file's units are shared and const.
    auto copy = std::make_shared<EncodedAccessUnit>(*unit);
    copy->rotation = 90;
    // Primaries, transfer, matrix and the full range flag, in that order. The checks below expect
    // them back as BT.470BG, SMPTE 170M, BT.470BG and limited range.
    copy->colour = {5, 6, 5, false};  // BT.601 625-line, as PAL video
    turned.push_back(copy);
  }
  auto source = VideoFrameSource::create();
  auto* frames = static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source.get());
  FrameRecorder recorder;
  frames->AddOrUpdateSink(&recorder, rtc::VideoSinkWants());
  for (size_t i = 0; i < turned.size(); ++i)
    source->pushEncoded(turned[i], 2'000'000 + static_cast<int64_t>(i) * 33'333);
  frames->RemoveSink(&recorder);
  ASSERT_EQ(recorder.frames.size(), turned.size());
  EXPECT_EQ(recorder.frames[0].rotation(), webrtc::kVideoRotation_90);
  ASSERT_TRUE(recorder.frames[0].color_space());
  EXPECT_EQ(recorder.frames[0].color_space()->matrix(), webrtc::ColorSpace::MatrixID::kBT470BG);

  Harness h(webrtc::kVideoCodecH264);
  std::vector<webrtc::VideoFrameType> delta{webrtc::VideoFrameType::kVideoFrameDelta};
  for (size_t i = 0; i < turned.size(); ++i) {
    if (i == 5) continue;  // dropped on the way: sent late with the next frame
    ASSERT_EQ(h.encoder->Encode(asEncoderInput(recorder.frames[i]), &delta), 0);
  }
  // All 30 are sent although one frame never arrived, so the sixth output took the late path and
  // gets the same checks as the others.
  ASSERT_EQ(h.sink.units.size(), turned.size());
  for (size_t i = 0; i < h.sink.units.size(); ++i) {
    const EncodedUnit& out = h.sink.units[i];
    EXPECT_EQ(out.rotation, webrtc::kVideoRotation_90) << i;
    ASSERT_TRUE(out.colorSpace) << i;
    EXPECT_EQ(out.colorSpace->primaries(), webrtc::ColorSpace::PrimaryID::kBT470BG) << i;
    EXPECT_EQ(out.colorSpace->transfer(), webrtc::ColorSpace::TransferID::kSMPTE170M) << i;
    EXPECT_EQ(out.colorSpace->matrix(), webrtc::ColorSpace::MatrixID::kBT470BG) << i;
    EXPECT_EQ(out.colorSpace->range(), webrtc::ColorSpace::RangeID::kLimited) << i;
  }
  // A unit that says nothing adds nothing.
  Harness plain(webrtc::kVideoCodecH264);
  ASSERT_EQ(plain.send(file[0]), 0);
  ASSERT_EQ(plain.sink.units.size(), 1u);
  EXPECT_EQ(plain.sink.units[0].rotation, webrtc::kVideoRotation_0);
  EXPECT_FALSE(plain.sink.units[0].colorSpace);
}

// Placing unit 1 by its capture time, 33.333 ms or about 3000 ticks before unit 2, would give it
// RTP time 90,090 - 3000 = 87,090. Unit 0 has already gone out at 90,000, and RTP times must not
// run backwards. So unit 1 cannot be sent, and unit 2, which depends on it, has to wait for a
// keyframe.
TEST(Passthrough, DroppedUnitsThatWouldGoBackInTimeAreHeld) {
  const auto& file = h264File();
  ASSERT_EQ(file.size(), 30u);
  Harness h(webrtc::kVideoCodecH264);
  std::vector<webrtc::VideoFrameType> delta{webrtc::VideoFrameType::kVideoFrameDelta};
  const auto frame = [](const Unit& unit, std::vector<HandedOnUnit> earlier, int64_t us,
                        uint32_t rtp) {
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(rtc::make_ref_counted<EncodedFrameBuffer>(unit, std::move(earlier)))
        .set_timestamp_us(us)
        .set_timestamp_rtp(rtp)
        .build();
  };
  ASSERT_EQ(h.encoder->Encode(frame(file[0], {}, 1'000'000, 90'000), &delta), 0);
  ASSERT_EQ(h.sink.units.size(), 1u);
  // Unit 1 was captured 33 ms before unit 2, whose RTP time is only 1 ms past unit 0's.
  ASSERT_EQ(h.encoder->Encode(frame(file[2], {{file[1], 1'000'000}}, 1'033'333, 90'090), &delta),
            0);
  EXPECT_EQ(h.sink.units.size(), 1u);
  EXPECT_EQ(lines("passthrough: frame 2 arrived after a dropped frame - holding until the next IDR"),
            1u);
}

// Goes through the factory, so the encoder gets a working substitute for cards. The stream runs
// file, card, file, and each change of encoder must land on a keyframe, because neither encoder's
// delta units can build on the other's pictures.
TEST(Passthrough, CardBetweenAv1UnitsAndResumptionAtTheNextKeyframe) {
  const auto& file = av1File();
  auto selection = std::make_shared<EncoderSelection>();
  auto factory = makeVideoEncoderFactory("auto", selection, "AV1");
  auto encoder = factory->CreateVideoEncoder(webrtc::SdpVideoFormat("AV1"));
  ASSERT_NE(encoder, nullptr);
  auto codec = makeCodecSettings(webrtc::kVideoCodecAV1, kWidth, kHeight, 600);
  EncodedSink sink;
  logs();
  ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings()), 0);
  encoder->RegisterEncodeCompleteCallback(&sink);
  encoder->SetRates(rates(600000, 30));
  int index = 0;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(encoder->Encode(unitFrame(file.units[i], index++), nullptr), 0);
  ASSERT_EQ(selection->snapshot().kind, "passthrough");

  const auto card = privateCard();
  const auto cardLuma = lumaOf(*card);
  std::vector<webrtc::VideoFrameType> delta{webrtc::VideoFrameType::kVideoFrameDelta};
  for (int c = 0; c < 3; ++c) ASSERT_EQ(encoder->Encode(makeVideoFrame(card, index++), &delta), 0);
  ASSERT_EQ(sink.units.size(), 11u);
  // Only a delta frame was asked for. The encoder has to ask the substitute for a keyframe itself,
  // since the receiver's last pictures came from the file.
  EXPECT_TRUE(sink.units[8].keyframe) << "the first card frame stands alone";
  EXPECT_FALSE(sink.units[9].keyframe);
  EXPECT_EQ(selection->snapshot().kind, "software") << "the substitute reports itself";
  EXPECT_EQ(selection->snapshot().implementation, "libaom");

  for (int i = 8; i < 16; ++i) ASSERT_EQ(encoder->Encode(unitFrame(file.units[i], index++), nullptr), 0);
  // Units 8..11 are held; 12 is the file's next keyframe.
  ASSERT_EQ(sink.units.size(), 15u);
  EXPECT_EQ(sink.units[11].data, file.units[12]->data);
  EXPECT_EQ(selection->snapshot().kind, "passthrough");
  EXPECT_EQ(lines("passthrough: substituted frames - encoding them with the AV1 encoder"), 1u);
  EXPECT_EQ(lines("passthrough: card frames ended - resuming at the file's next IDR"), 1u);
  EXPECT_EQ(lines("passthrough: resumed on IDR after holding 4 frame(s)"), 1u);

  // The stream as the wall receives it decodes throughout, each picture the
  // right one.
  std::vector<std::vector<uint8_t>> stream;
  for (const auto& u : sink.units) stream.push_back(u.data);
  const auto decoded = decodeAv1(stream);
  ASSERT_EQ(decoded.size(), 15u);
  // The source unit of each output, with -1 for a card: eight file units, three cards, then 12 to
  // 15 after the held 8 to 11. That makes the 15 decoded pictures.
  const std::vector<int> sourceOf = {0, 1, 2, 3, 4, 5, 6, 7, -1, -1, -1, 12, 13, 14, 15};
  for (size_t i = 0; i < decoded.size(); ++i) {
    const auto& expected = sourceOf[i] < 0 ? cardLuma : file.lumas[static_cast<size_t>(sourceOf[i])];
    EXPECT_GT(psnr(decoded[i].y, expected), 22.0) << "output " << i;
  }
  // A second run of cards starts with a keyframe again.
  ASSERT_EQ(encoder->Encode(makeVideoFrame(card, index++), &delta), 0);
  // The substitute has coded cards before, but the receiver has been shown file units since, so
  // going on from its last card would not decode.
  EXPECT_TRUE(sink.units.back().keyframe);
  encoder->Release();
}

// No hardware encoder here: the cards are drawn by the software H.264
// encoder, and the stream the wall receives decodes to file, card, file.
TEST(Passthrough, H264CardsWithoutHardwareAreEncodedInSoftware) {
  const auto& file = h264File();  // keyframes at 0, 10 and 20
  ASSERT_EQ(file.size(), 30u);
  logs();
  auto selection = std::make_shared<EncoderSelection>();
  auto factory = makeVideoEncoderFactory("auto", selection, "H264");
  auto encoder = factory->CreateVideoEncoder(factory->GetSupportedFormats().back());
  ASSERT_NE(encoder, nullptr);
  auto codec = makeCodecSettings(webrtc::kVideoCodecH264, kWidth, kHeight, 600);
  EncodedSink sink;
  ASSERT_EQ(encoder->InitEncode(&codec, encoderSettings()), 0);
  encoder->RegisterEncodeCompleteCallback(&sink);
  encoder->SetRates(rates(600000, 30));
  int index = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(encoder->Encode(unitFrame(file[i], index++), nullptr), 0);
  const auto card = privateCard();
  const auto cardLuma = lumaOf(*card);
  std::vector<webrtc::VideoFrameType> delta{webrtc::VideoFrameType::kVideoFrameDelta};
  for (int c = 0; c < 3; ++c) ASSERT_EQ(encoder->Encode(makeVideoFrame(card, index++), &delta), 0);
  ASSERT_EQ(sink.units.size(), 6u) << "every card is sent";
  EXPECT_TRUE(sink.units[3].keyframe) << "the first card frame stands alone";
  EXPECT_EQ(sink.units[3].info.codecType, webrtc::kVideoCodecH264);
  EXPECT_EQ(selection->snapshot().kind, "software");
  EXPECT_EQ(selection->snapshot().codec, "H264");
  // The capture was started before the factory was made, so a warning written at any step up to
  // here would be counted.
  EXPECT_EQ(lines("no H.264 encoder on this machine"), 0u);

  for (int i = 3; i < 12; ++i) ASSERT_EQ(encoder->Encode(unitFrame(file[i], index++), nullptr), 0);
  // Units 3..9 are held; 10 is the file's next keyframe.
  ASSERT_EQ(sink.units.size(), 8u);
  EXPECT_EQ(sink.units[6].data, file[10]->data);
  EXPECT_EQ(selection->snapshot().kind, "passthrough");

  // Each picture the wall decodes is the right one: the file's as the file
  // alone decodes, the card's as drawn.
  std::vector<EncodedUnit> alone;
  // Decoded from unit 0 because delta units need the ones before them. This fixture keeps no
  // source pictures, so the file's own decoding is the reference for outputs 0 to 2 and for 10 and
  // 11.
  for (size_t i = 0; i < 12; ++i) {
    EncodedUnit unit;
    unit.data = file[i]->data;
    unit.keyframe = file[i]->keyframe;
    alone.push_back(std::move(unit));
  }
  const auto filePictures = decodeH264(alone);
  ASSERT_EQ(filePictures.size(), 12u);
  const auto decoded = decodeH264(sink.units);
  ASSERT_EQ(decoded.size(), 8u);
  const std::vector<int> sourceOf = {0, 1, 2, -1, -1, -1, 10, 11};
  for (size_t i = 0; i < decoded.size(); ++i) {
    const auto& expected =
        sourceOf[i] < 0 ? cardLuma : filePictures[static_cast<size_t>(sourceOf[i])].y;
    // The decoder gives an entry for each unit and leaves the picture empty when decoding failed;
    // this stops before PSNR is taken on nothing.
    ASSERT_FALSE(decoded[i].y.empty()) << "output " << i << " did not decode";
    EXPECT_GT(psnr(decoded[i].y, expected), 22.0) << "output " << i;
  }
  encoder->Release();
}

// The failure has to be remembered: three cards call the maker once and log one warning. Each
// Encode still returns 0, as the missing card is dealt with by keeping the last file frame on
// show.
TEST(Passthrough, SubstituteThatCannotStartIsTriedOnce) {
  const auto& file = h264File();
  int made = 0;
  // Our AV1 encoder refuses H.264 settings.
  Harness h(webrtc::kVideoCodecH264, [&made] {
    ++made;
    return createAv1Encoder();
  });
  const std::string warning =
      "passthrough: the H.264 encoder for substituted frames failed to initialize - the wall keeps "
      "the last file frame instead";
  const size_t before = lines(warning);
  const auto card = privateCard();
  for (int c = 0; c < 3; ++c) EXPECT_EQ(h.encoder->Encode(makeVideoFrame(card, c), nullptr), 0);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(lines(warning), before + 1);
  EXPECT_TRUE(h.sink.units.empty());
  // File units must still pass after the substitute has failed. The check for an empty file lets
  // the part above run without the ffmpeg fixture.
  if (!file.empty()) {
    h.send(file[0]);
    EXPECT_EQ(h.sink.units.size(), 1u);
  }
}

// Time stands still unless the test adds to nanos, so the five second limit can be met to the
// millisecond without waiting.
class FakeClock : public rtc::ClockInterface {
 public:
  int64_t TimeNanos() const override { return nanos; }
  int64_t nanos = 100'000'000'000;
};

TEST(Passthrough, KeyframeRequestsAreCountedAndLoggedEveryFiveSeconds) {
  const auto& file = h264File();
  ASSERT_EQ(file.size(), 30u);
  FakeClock clock;
  // Set before the encoder is made, so it never sees the real clock. It also comes after the
  // test's only ASSERT, which could otherwise return early and leave the library with a pointer to
  // a local clock.
  rtc::SetClockForTesting(&clock);
  Harness h(webrtc::kVideoCodecH264);
  h.send(file[0], /*requestKey=*/true);  // a keyframe: not counted
  h.send(file[1], true);
  EXPECT_EQ(lines("passthrough: 1 keyframe request(s) - answered by the file's next IDR"), 1u);
  // These three requests fall within five seconds of the first line and are only counted. The one
  // at 4.999 s makes four, still without a line; the next, at exactly 5 s, makes five and is
  // logged with the whole count.
  for (size_t i = 2; i < 5; ++i) h.send(file[i], true);
  clock.nanos += 4'999'000'000;
  h.send(file[5], true);
  EXPECT_EQ(lines("keyframe request(s)"), 1u) << "at most one line every 5 s";
  clock.nanos += 1'000'000;
  h.send(file[6], true);
  EXPECT_EQ(lines("passthrough: 5 keyframe request(s) - answered by the file's next IDR"), 1u);
  EXPECT_EQ(h.sink.units.size(), 7u) << "requests never hold a unit";
  EXPECT_FALSE(h.sink.units[6].keyframe);
  // The library keeps only the pointer, so the real clock has to be put back before the fake one
  // goes out of scope.
  rtc::SetClockForTesting(nullptr);
}

TEST(Passthrough, RefusalsAndEmptyUnits) {
  logs();
  // Neither a substitute maker nor a selection to report to: the encoder has to work without both.
  PassthroughVideoEncoder encoder({}, nullptr);
  EXPECT_EQ(encoder.GetEncoderInfo().implementation_name, "HalvitPassthroughH264");
  auto unit = std::make_shared<EncodedAccessUnit>();
  // A start code and the header byte of an H.264 IDR slice, with no slice data behind it; the unit
  // is still forwarded, so a QP that cannot be read does not stop it.
  unit->data = {0, 0, 0, 1, 0x65};
  unit->keyframe = true;
  unit->width = kWidth;
  unit->height = kHeight;
  EXPECT_EQ(encoder.Encode(unitFrame(unit, 0), nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
  auto vp8 = makeCodecSettings(webrtc::kVideoCodecVP8, kWidth, kHeight);
  EXPECT_EQ(encoder.InitEncode(&vp8, encoderSettings()), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  EXPECT_EQ(encoder.InitEncode(nullptr, encoderSettings()), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  auto h264 = makeCodecSettings(webrtc::kVideoCodecH264, kWidth, kHeight);
  ASSERT_EQ(encoder.InitEncode(&h264, encoderSettings()), 0);
  EXPECT_EQ(encoder.Encode(unitFrame(unit, 0), nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED)
      << "no callback yet";
  EncodedSink sink;
  encoder.RegisterEncodeCompleteCallback(&sink);
  auto empty = std::make_shared<EncodedAccessUnit>();
  empty->sequence = 40;  // would be a gap if it counted
  EXPECT_EQ(encoder.Encode(unitFrame(empty, 0), nullptr), 0);
  unit->sequence = 1;
  EXPECT_EQ(encoder.Encode(unitFrame(unit, 1), nullptr), 0);
  ASSERT_EQ(sink.units.size(), 1u);
  // The copy becomes a delta unit with the number right after 1. It goes out only if the empty
  // unit numbered 40 left the expected sequence alone.
  unit->keyframe = false;
  auto next = std::make_shared<EncodedAccessUnit>(*unit);
  next->sequence = 2;
  EXPECT_EQ(encoder.Encode(unitFrame(next, 2), nullptr), 0);
  EXPECT_EQ(sink.units.size(), 2u) << "the empty unit changed no sequence state";
  const auto info = encoder.GetEncoderInfo();
  EXPECT_TRUE(info.supports_native_handle);
  // Unlike the selection report, which says hardware is false for passthrough, this is what the
  // library is told about the encoder.
  EXPECT_TRUE(info.is_hardware_accelerated);
  // Without thresholds the library's quality scaler has nothing to act on, which suits a bitstream
  // that is already coded at a fixed size.
  EXPECT_FALSE(info.scaling_settings.thresholds.has_value());
  ASSERT_EQ(info.preferred_pixel_formats.size(), 2u);
  EXPECT_EQ(info.preferred_pixel_formats[0], webrtc::VideoFrameBuffer::Type::kNV12);
}

}  // namespace
}  // namespace halvit
