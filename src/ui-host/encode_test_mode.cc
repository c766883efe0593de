/*
 * Encodes generated frames in real time and judges whether the output can be decoded. The options
 * are read into EncodeTestOptions, and a factory supplies an encoder for the chosen codec. Each
 * drawn frame goes to the encoder, whose output reaches an EncodeCheckSink, which passes it on to
 * a decoder when there is one. The encoder is released before the sink's counters are read. Those
 * counters and the number of decoded pictures then decide the exit code.
 */
#include "ui-host/encode_test_mode.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_bitrate_allocation.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "encode/encoder_selection.h"
#include "encode/video_decoder_factory.h"
#include "encode/video_encoder_factory.h"
#include "ui-host/command_line.h"
#include "ui-host/command_usage.h"
#include "ui-host/encode_check_sink.h"

namespace halvit {

namespace {

// These four values describe the same frame rate and must change together: 90000 ticks / 30 frames
// are 3000 ticks, and 30 intervals of 33333 microseconds make 999990, just under a second.
constexpr int kFps = 30;
constexpr std::int64_t kFrameIntervalNs = 33333000;
constexpr std::int64_t kFrameIntervalUs = 33333;
constexpr std::uint32_t kRtpTicksPerFrame = 3000;  // 90 kHz
constexpr int kStartKbps = 8000;
constexpr int kMaxKbps = 20000;
constexpr int kMinKbps = 1000;
constexpr int kQpMax = 56;
constexpr int kMinSide = 16;
constexpr int kMaxSide = 8192;

// Each side of "--size": a whole number up to 8192; smaller than 16 is raised
// to 16 and an odd side loses 1, as the encoders need.
std::optional<int> sideOf(const std::string& text) {
  // parseWholeIntOption would also take blanks and a sign, so " 640" and "+640" are refused here
  // first.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const std::optional<int> value = parseWholeIntOption(text);
  if (!value || *value < 1 || *value > kMaxSide) return std::nullopt;
  // Raising comes before rounding down: 5 becomes 16, 17 becomes 16 and 1081 becomes 1080. Since
  // 16 is even, the result cannot fall below the minimum.
  return std::max(kMinSide, *value) & ~1;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

void printEncoderDevices() {
  std::printf("encoder devices:\n");
  for (const EncoderInventoryEntry& entry : listVideoEncoders()) {
    const std::string detail = entry.detail.empty() ? "" : "  [" + entry.detail + "]";
    std::printf("  %-24s %-32s %s%s\n", entry.id.c_str(), entry.label.c_str(),
                joined(entry.codecs).c_str(), detail.c_str());
  }
}

// VP8 is what remains when no name matches, so another codec needs its own line here.
webrtc::VideoCodecType codecTypeOf(const std::string& codec) {
  if (codec == "H264") return webrtc::kVideoCodecH264;
  if (codec == "VP9") return webrtc::kVideoCodecVP9;
  if (codec == "AV1") return webrtc::kVideoCodecAV1;
  return webrtc::kVideoCodecVP8;
}

// One stream at the test's size and rates, as a single-layer send stream
// would be configured; everything else keeps the library's defaults.
webrtc::VideoCodec codecSettings(const EncodeTestOptions& options) {
  webrtc::VideoCodec codec;
  codec.codecType = codecTypeOf(options.codec);
  // sideOf keeps each side at 8192 or less, so the narrowing to 16 bits loses nothing.
  codec.width = static_cast<std::uint16_t>(options.width);
  codec.height = static_cast<std::uint16_t>(options.height);
  codec.maxFramerate = kFps;
  codec.startBitrate = kStartKbps;
  codec.maxBitrate = kMaxKbps;
  codec.minBitrate = kMinKbps;
  codec.qpMax = kQpMax;
  codec.active = true;
  codec.numberOfSimulcastStreams = 1;
  // The single stream repeats the size, rates and limits set above. Change both together, or the
  // encoder is given two different descriptions of one stream.
  webrtc::SimulcastStream& stream = codec.simulcastStream[0];
  stream.width = codec.width;
  stream.height = codec.height;
  stream.maxFramerate = kFps;
  stream.numberOfTemporalLayers = 1;
  stream.maxBitrate = kMaxKbps;
  stream.targetBitrate = kStartKbps;
  stream.minBitrate = kMinKbps;
  stream.qpMax = kQpMax;
  stream.active = true;
  // The VP9 settings may be reached only when codecType is VP9, so the type has to be set before
  // this.
  if (codec.codecType == webrtc::kVideoCodecVP9) {
    codec.VP9()->numberOfTemporalLayers = 1;
    codec.VP9()->numberOfSpatialLayers = 1;
  }
  return codec;
}

// A vertical gradient that shifts with every frame and a bright bar that
// moves 16 pixels a frame, so every frame differs and motion is visible.
void drawTestFrame(webrtc::I420Buffer& buffer, int index) {
  const int width = buffer.width();
  const int height = buffer.height();
  for (int row = 0; row < height; ++row) {
    // At height 1080 and index 0, row 540 gets 540 * 255 / 1080 = 127. At index 200 it would be
    // 327, which wraps to 71.
    const int luma = (row * 255 / height + index) % 256;
    // Rows are addressed by the stride, which may be larger than the width, and only the visible
    // width is filled.
    std::memset(buffer.MutableDataY() + row * buffer.StrideY(), luma, width);
  }
  for (int row = 0; row < buffer.ChromaHeight(); ++row) {
    // 128 is the neutral value for both colour planes, so the picture is grey.
    std::memset(buffer.MutableDataU() + row * buffer.StrideU(), 128, buffer.ChromaWidth());
    std::memset(buffer.MutableDataV() + row * buffer.StrideV(), 128, buffer.ChromaWidth());
  }
  const int barWidth = width / 8;
  // At width 1920 the bar is 240 wide and has 1680 positions, so it is back at the left edge at
  // index 105. The remainder stays below width - barWidth, which keeps the bar inside the row, and
  // the lower limit of 1 rules out a division by zero.
  const int barLeft = (index * 16) % std::max(1, width - barWidth);
  for (int row = height / 3; row < height / 3 + height / 8; ++row)
    std::memset(buffer.MutableDataY() + row * buffer.StrideY() + barLeft, 235, barWidth);
}

// Sleeps in whole milliseconds until `deadline` has passed: frames keep
// real time, a slow encoder gets no extra time.
void waitUntil(std::chrono::steady_clock::time_point deadline) {
  // A deadline that has already passed returns at once. Rounding the rest up matters: rounded
  // down, the last fraction of a millisecond would be a sleep of 0 and the loop would spin.
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
}

}  // namespace

// Both sides are read before either output is written, so a refused text leaves `width` and
// `height` alone. The separator is a lower-case "x", and the split is at the first one: "1x2x3"
// fails because "2x3" is not all digits.
bool parseEncodeTestSize(const std::string& text, int& width, int& height) {
  const auto x = text.find('x');
  if (x == std::string::npos) return false;
  const std::optional<int> w = sideOf(text.substr(0, x));
  const std::optional<int> h = sideOf(text.substr(x + 1));
  if (!w || !h) return false;
  width = *w;
  height = *h;
  return true;
}

// Starts from fresh defaults and fills `options` as it goes, so after a failure the struct may be
// half filled and only `error` is of use.
bool readEncodeTestOptions(int argc, char** argv, EncodeTestOptions& options, std::string& error) {
  options = EncodeTestOptions();
  // Index 2 is the first argument after the mode's name. Once this has passed, an option that
  // takes a value has one, so a fallback below means that the option was not given.
  if (std::string problem = argumentProblem(argc, argv, 2, encodeTestOptionSpecs());
      !problem.empty()) {
    error = std::move(problem);
    return false;
  }
  // Codec names are compared in upper case from here on, also with the names of the factory's
  // formats and in the sink.
  options.codec = upperCase(argValue(argc, argv, "--codec", "av1"));
  // The rest of the mode knows this codec as "H264", so the dotted spelling is changed before the
  // list is searched.
  if (options.codec == "H.264") options.codec = "H264";
  // A codec's name is tested (and may fail with 3: not here); any other
  // word is a mistyped option.
  static constexpr const char* kCodecNames[] = {"AV1", "VP9", "VP8", "H264", "H265", "H.265", "HEVC"};
  if (std::find(std::begin(kCodecNames), std::end(kCodecNames), options.codec) == std::end(kCodecNames)) {
    // The value is read again to quote it as it was typed, not in upper case. The default is in
    // the list, so this point is reached only with a value from the user.
    error = "--codec takes AV1, VP9, VP8 or H264, not " + quotedArgument(argValue(argc, argv, "--codec", ""));
    return false;
  }
  // Any name is accepted here. Whether that encoder was really used is known only after the run
  // and is printed as a note.
  options.encoder = argValue(argc, argv, "--encoder", "auto");

  const std::string seconds = argValue(argc, argv, "--seconds", "3");
  const std::optional<int> secondsValue = parseWholeIntOption(seconds);
  if (!secondsValue || *secondsValue < 0 || *secondsValue > kEncodeTestMaxSeconds) {
    error = "--seconds takes a whole number of seconds up to " +
            std::to_string(kEncodeTestMaxSeconds) + ", not " + quotedArgument(seconds);
    return false;
  }
  // 0 is raised to 1, so at least 30 frames are encoded.
  options.seconds = std::max(1, *secondsValue);

  const std::string size = argValue(argc, argv, "--size", "1920x1080");
  if (!parseEncodeTestSize(size, options.width, options.height)) {
    error = "--size takes <width>x<height>, each side a whole number from 1 to " +
            std::to_string(kMaxSide) + ", not " + quotedArgument(size);
    return false;
  }

  const std::string dump = argValue(argc, argv, "--dump", "0");
  const std::optional<int> dumpValue = parseWholeIntOption(dump);
  if (!dumpValue || *dumpValue < 0) {
    error = "--dump takes a number of frames, 0 or more, not " + quotedArgument(dump);
    return false;
  }
  options.dump = *dumpValue;
  return true;
}

// The order of the steps is tied to lifetimes. The encoder holds a pointer to the sink, and the
// sink one to the decoder, which reports to the counter. The encoder must therefore be gone before
// the sink is, on the early returns as well.
int runEncodeTest(int argc, char** argv) {
  EncodeTestOptions options;
  std::string error;
  if (!readEncodeTestOptions(argc, argv, options, error)) {
    return usageError(error, encodeTestUsage());
  }
  const std::string& codec = options.codec;

  printEncoderDevices();

  // The factory gets the same object, and its snapshot after the run tells which device was used.
  auto selection = std::make_shared<EncoderSelection>();
  selection->setRequested(options.encoder);
  std::unique_ptr<webrtc::VideoEncoderFactory> factory =
      makeVideoEncoderFactory(options.encoder, selection, "");

  std::optional<webrtc::SdpVideoFormat> format;
  for (const webrtc::SdpVideoFormat& candidate : factory->GetSupportedFormats()) {
    // The first format with the right name is taken; profiles or other parameters of later ones
    // are not compared.
    if (upperCase(candidate.name) == codec) {
      format = candidate;
      break;
    }
  }
  // A codec that cannot be encoded here ends with 3, apart from 1, which means that there was
  // output and it failed the checks or that none came.
  if (!format) {
    std::printf("RESULT: this build cannot encode %s at all\n", codec.c_str());
    return 3;
  }
  std::unique_ptr<webrtc::VideoEncoder> encoder = factory->CreateVideoEncoder(*format);
  if (!encoder) {
    std::printf("RESULT: the factory declined %s\n", codec.c_str());
    return 3;
  }
  const webrtc::VideoCodec settings = codecSettings(options);

  // Declared before the decoder, so it is destroyed after it: the decoder keeps a pointer to this
  // counter.
  DecodeCounter counter;
  std::unique_ptr<webrtc::VideoDecoder> decoder =
      makeVideoDecoderFactory()->CreateVideoDecoder(*format);
  if (decoder) {
    webrtc::VideoDecoder::Settings decoderSettings;
    decoderSettings.set_codec_type(settings.codecType);
    decoderSettings.set_max_render_resolution({options.width, options.height});
    decoderSettings.set_number_of_cores(2);
    // A decoder that refuses its configuration is dropped, and the test goes on as if there were
    // none for this codec.
    if (decoder->Configure(decoderSettings))
      decoder->RegisterDecodeCompleteCallback(&counter);
    else
      decoder.reset();
  }

  // Built after the decoder has been settled, because the sink takes the plain pointer once and
  // cannot change it later.
  EncodeCheckSink sink(codec, options.dump, decoder.get());
  encoder->RegisterEncodeCompleteCallback(&sink);
  const int initResult = encoder->InitEncode(
      &settings,
      webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200));
  if (initResult != 0) {
    std::printf("RESULT: InitEncode failed (%d)\n", initResult);
    encoder->Release();
    // The sink was declared after the encoder and would be destroyed first at the return, so the
    // encoder is destroyed here by hand.
    encoder.reset();
    return 3;
  }

  webrtc::VideoBitrateAllocation allocation;
  // The rate is given in bits per second, 8000 * 1000 = 8000000, all of it on spatial layer 0 and
  // temporal layer 0.
  allocation.SetBitrate(0, 0, kStartKbps * 1000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, kFps));

  const int frames = options.seconds * kFps;
  const auto start = std::chrono::steady_clock::now();
  bool encodeFailed = false;
  for (int i = 0; i < frames; ++i) {
    // Each frame gets its own buffer, because an encoder may still hold a reference to the
    // previous one when the next is drawn.
    rtc::scoped_refptr<webrtc::I420Buffer> buffer =
        webrtc::I420Buffer::Create(options.width, options.height);
    drawTestFrame(*buffer, i);
    // The timestamps follow the frame's index and not the clock, so they stay even when encoding
    // stutters. Frame 30 carries 90000 ticks and 999990 microseconds.
    const webrtc::VideoFrame frame =
        webrtc::VideoFrame::Builder()
            .set_video_frame_buffer(buffer)
            .set_timestamp_rtp(static_cast<std::uint32_t>(i) * kRtpTicksPerFrame)
            .set_timestamp_us(static_cast<std::int64_t>(i) * kFrameIntervalUs)
            .build();
    // Only the first frame is requested as a key frame; later ones are left to the encoder, which
    // may still make key frames of its own.
    const std::vector<webrtc::VideoFrameType> types{
        i == 0 ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta};
    const int result = encoder->Encode(frame, &types);
    // Only the first failure is printed, so an encoder that refuses each frame does not flood the
    // console.
    if (result != 0 && !encodeFailed) {
      encodeFailed = true;
      std::fprintf(stderr, "  Encode() returned %d on frame %d\n", result, i);
    }
    // The deadline is counted from the start and not from the previous frame, so small delays do
    // not add up. After a slow frame the next ones go out without a wait until the schedule is met
    // again.
    waitUntil(start +
              std::chrono::nanoseconds(static_cast<std::int64_t>(i + 1) * kFrameIntervalNs));
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The device and the encoder's own description are fetched while the encoder still exists.
  const EncoderSelection::Snapshot used = selection->snapshot();
  const webrtc::VideoEncoder::EncoderInfo info = encoder->GetEncoderInfo();
  // Nothing is delivered to the sink once the encoder is gone.
  encoder->Release();
  encoder.reset();

  // The rate is bytes * 8 / 1000 / seconds: 3000000 bytes in 3 s are 8000 kbps. The time includes
  // the wait after the last frame.
  std::printf("\n%s %dx%d, %d frames in, %d out (%d key), %.0f kbps\n", codec.c_str(),
              options.width, options.height, frames, sink.out, sink.keys,
              static_cast<double>(sink.bytes) * 8 / 1000 / elapsed);
  std::printf("  encoder    %s (%s)%s\n", info.implementation_name.c_str(),
              info.is_hardware_accelerated ? "hardware" : "SOFTWARE",
              used.zeroCopy ? ", zero-copy" : "");
  const std::string implementation = used.implementation.empty() ? "" : " - " + used.implementation;
  std::printf("  device     %s%s\n", used.name.empty() ? "(unattributed)" : used.name.c_str(),
              implementation.c_str());
  if (!used.asRequested)
    std::printf("  NOTE       %s was requested and could not be used\n",
                quotedArgument(options.encoder, '\'').c_str());
  if (codec == "AV1" || codec == "H264")
    std::printf("  keyframes without a sequence header: %d\n", sink.keyframesWithoutSequenceHeader);
  if (codec == "AV1") {
    std::printf("  frames without dependency info:      %d\n", sink.framesWithoutDependencyInfo);
    if (sink.keyframesNotParsed != 0)
      std::printf("  keyframes that did not parse as OBUs: %d\n", sink.keyframesNotParsed);
  }
  // Stays true without a decoder, so a codec that cannot be decoded here is judged by the other
  // checks alone.
  bool decodingPassed = true;
  if (decoder) {
    // Released before the counter is read, so that no picture can arrive while the totals are
    // printed.
    decoder->Release();
    const std::string size = counter.count == 0 ? ""
                                                : " at " + std::to_string(counter.width) + "x" +
                                                      std::to_string(counter.height);
    std::printf("  decoded    %d of %d (%d decode errors)%s\n", counter.count, sink.out,
                sink.decodeErrors, size.c_str());
    // At least one picture is required too: a decoder that accepts all images but delivers nothing
    // must not pass.
    decodingPassed = sink.decodeErrors == 0 && counter.count > 0;
  } else {
    std::printf("  decoded    (this build has no %s decoder - not checked)\n", codec.c_str());
  }

  // The first two conditions catch an encoder that delivers nothing, since all its error counters
  // would be 0. Counters that do not apply to the codec also stay 0 and do not affect the verdict.
  const bool passed = sink.out > 0 && sink.keys > 0 && sink.keyframesWithoutSequenceHeader == 0 &&
                      sink.framesWithoutDependencyInfo == 0 && sink.keyframesNotParsed == 0 &&
                      decodingPassed;
  if (!passed) {
    std::printf("RESULT: %s\n", "FAIL - output the wall may not decode");
    return 1;
  }
  // A software encoder that passed gets its own exit code, 2, so that a script can tell it from a
  // hardware one.
  if (info.is_hardware_accelerated) {
    std::printf("RESULT: %s\n", "OK - hardware encode");
    return 0;
  }
  std::printf("RESULT: %s\n", "OK - but in software");
  return 2;
}

}  // namespace halvit
