/*
 * Runs the video commands: probe prints what a file holds, transcode re-encodes it, and play runs
 * it through the capture and reports counts. runVideo separates the operands from the options and
 * calls the function for the verb. In play, encoded units go from the capture through the
 * passthrough encoder to CountingSink and, for AV1, on to a decoder, while a second thread reads
 * the audio; PlayCounters gathers figures from these threads for the summary. The option checks
 * are also reachable from outside through readVideoPlayOptions and videoValueProblem.
 */
#include "ui-host/video_mode.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "api/video/video_frame.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "capture/frame_adapters.h"
#include "diagnostics/memory_snapshot.h"
#include "encode/av1_obu.h"
#include "encode/passthrough_encoder.h"
#include "encode/video_decoder_factory.h"
#include "media/bitstream_scan.h"
#include "media/probe_video_file.h"
#include "media/transcoder.h"
#include "media/video_file_capture.h"
#include "media/video_file_text.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "diagnostics/printable_text.h"
#include "ui-host/command_line.h"
#include "ui-host/command_usage.h"
#include "ui-host/encode_check_sink.h"

namespace halvit {

namespace {

constexpr int kUsageError = kUsageExitCode;
constexpr std::uint32_t kRtpTicksPerFrame = 3000;  // 90 kHz at 30 frames a second

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// One whole decimal number (leading blanks and a sign allowed, nothing after it).
std::optional<std::int64_t> parseWholeInt64Option(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll reports overflow only through errno, which it never resets itself, so it is cleared
  // first. An empty text fails because end stays at begin, and "12x" fails because end stops at
  // the x.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Counts what the passthrough encoder sends and hands AV1 to a decoder.
// Threads: the encoder calls OnEncodedImage on the capture's thread, the
// decoder calls Decoded on its own; every counter is atomic.
class CountingSink final : public webrtc::EncodedImageCallback,
                           public webrtc::DecodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo* info) override {
    const bool key = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
    ++frames;
    if (key) ++keyFrames;
    bytes += image.size();
    // An AV1 image is counted when it lacks its frame information, and a keyframe also when it
    // lacks the template structure; other codecs are not looked at.
    if (info && info->codecType == webrtc::kVideoCodecAV1 &&
        (!info->generic_frame_info || (key && !info->template_structure)))
      ++noDependencyInfo;
    if (decoder && decoder->Decode(image, false, 0) != WEBRTC_VIDEO_CODEC_OK) ++decodeErrors;
    return Result(Result::OK);
  }
  void OnDroppedFrame(DropReason) override {}

  int32_t Decoded(webrtc::VideoFrame&) override {
    ++decoded;
    return 0;
  }
  using webrtc::DecodedImageCallback::Decoded;

  std::atomic<int> frames{0};
  std::atomic<int> keyFrames{0};
  std::atomic<std::uint64_t> bytes{0};
  // Stays null unless a decoder was configured; images are then only counted. playVerb keeps the
  // decoder alive.
  webrtc::VideoDecoder* decoder = nullptr;  // not owned
  std::atomic<int> decoded{0};
  std::atomic<int> decodeErrors{0};
  std::atomic<int> noDependencyInfo{0};
};

// Written by the callbacks and the audio thread while playVerb reads them for its progress lines,
// hence the atomics.
struct PlayCounters {
  std::atomic<int> accessUnits{0};
  std::atomic<int> idrUnits{0};
  std::atomic<int> nv12Frames{0};
  std::atomic<bool> sawFirstKey{false};
  std::atomic<bool> firstKeyCarriesHeader{false};
  // Zero means that no unit has arrived yet, so the first one measures no gap.
  std::atomic<std::int64_t> previousUs{0};
  std::atomic<std::int64_t> maxGapUs{0};
  std::uint32_t rtpTimestamp = 0;  // the access-unit callback's alone
  std::atomic<int> audioPeak{0};
  std::atomic<bool> audioRunning{false};
};

// Set by SIGINT, SIGTERM or SIGHUP while a transcode runs: it is then
// canceled, which removes what it wrote, as a failure does.
std::atomic<bool> gCancelTranscode{false};
// A signal handler may only touch atomics that take no lock: it could interrupt the very thread
// that holds it.
static_assert(std::atomic<bool>::is_always_lock_free);

void onTranscodeSignal(int) { gCancelTranscode.store(true); }

// Catches the three signals for the life of the object and then puts the earlier handling back, so
// outside a transcode they act as before.
class CancelOnSignal {
 public:
  CancelOnSignal() {
    struct sigaction action {};
    action.sa_handler = onTranscodeSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      sigaction(kSignals[i], &action, &previous_[i]);
  }
  ~CancelOnSignal() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      sigaction(kSignals[i], &previous_[i], nullptr);
  }
  CancelOnSignal(const CancelOnSignal&) = delete;
  CancelOnSignal& operator=(const CancelOnSignal&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[std::size(kSignals)] {};
};

// Both name one file: an existing one by identity, else by their absolute,
// normalised paths.
bool sameFile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  // The error-code overloads keep a missing file from throwing. An output that does not exist yet
  // is compared by path, where "clip.mp4" and "./clip.mp4" in the same directory come out equal.
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  const fs::path left = fs::weakly_canonical(fs::absolute(a, ec), ec);
  const fs::path right = fs::weakly_canonical(fs::absolute(b, ec), ec);
  return !ec && left == right;
}

int probeVerb(const std::string& path) {
  const VideoFileProbe probe = probeVideoFile(path);
  printVideoProbe(probe);
  return probe.ok ? 0 : 1;
}

// Used by both the check in videoValueProblem and the transcode itself, so the path that was
// checked is the path that is written.
std::string transcodeOutput(int argc, char** argv, const std::string& input, const std::string& named) {
  return named.empty() ? defaultTranscodeOutput(input, argValue(argc, argv, "--codec", "h264") == "av1") : named;
}

int transcodeVerb(int argc, char** argv, const std::string& input, const std::string& named) {
  // Refuses bad values before any file is touched, above all an output that is the input.
  if (const std::string problem = videoValueProblem(argc, argv, {input, named}); !problem.empty())
    return usageError(problem, videoUsage());
  const std::string codec = argValue(argc, argv, "--codec", "h264");
  const std::string output = transcodeOutput(argc, argv, input, named);
  std::error_code ec;
  // symlink_status does not follow a link, so a link whose target is gone also counts as existing.
  if (std::filesystem::exists(std::filesystem::symlink_status(output, ec)))
    std::printf("  note: %s exists and is replaced when the transcode succeeds\n", printableText(output).c_str());
  const auto start = std::chrono::steady_clock::now();
  const TranscodeProgress progress = [](double fraction) {
    const int percent = static_cast<int>(fraction * 100);
    // Only multiples of ten are printed: 0.4 prints 40%, while 0.42 gives 42 and prints nothing.
    if (percent % 10 != 0) return;
    std::printf("  re-encoding %3d%%\n", percent);
    std::fflush(stdout);
  };
  TranscodeResult result;
  {
    // Cleared before the handlers go in: an earlier cancel cannot stop this run, and a signal that
    // arrives once they are installed is not wiped out.
    gCancelTranscode.store(false);
    CancelOnSignal cancelOnSignal;
    result = transcodeVideoFile(input, output, codec, &progress, &gCancelTranscode);
  }
  std::printf("\n");
  for (const std::string& note : result.notes) std::printf("  note: %s\n", note.c_str());
  // Tested before ok, so that a cancel is reported as one and not as a failure.
  if (result.canceled) {
    std::fprintf(stderr, "  canceled - the partial output was removed\n");
    return 1;
  }
  if (!result.ok) {
    std::fprintf(stderr, "  failed: %s\n", result.error.c_str());
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("  wrote %s in %.1f s\n", printableText(output).c_str(), seconds);
  // Reads the finished file back; the exit code is 0 only if the result can be streamed without
  // re-encoding.
  const VideoFileProbe written = probeVideoFile(output);
  printVideoProbe(written);
  return written.passthrough ? 0 : 1;
}

// Reads one 10 ms block every 10 ms and keeps the loudest sample.
void pullAudio(IAudioSource& source, PlayCounters& counters) {
  // Samples of all channels in one hundredth of a second: 48000 Hz in stereo gives 480 * 2 = 960.
  const std::size_t samples =
      static_cast<std::size_t>(source.sampleRate() / 100) * static_cast<std::size_t>(source.channels());
  std::vector<std::int16_t> block(samples);
  while (counters.audioRunning.load()) {
    source.read(block.data(), block.size());
    // A separate load and store are enough, since this thread is the only writer of audioPeak.
    int peak = counters.audioPeak.load();
    // Widened to int first, because the magnitude of -32768 does not fit in 16 bits.
    for (std::int16_t v : block) peak = std::max(peak, std::abs(static_cast<int>(v)));
    counters.audioPeak.store(peak);
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
  }
}

// Returns 0 after a full run, 1 when the file cannot be streamed and 3 when the capture cannot be
// opened or started; bad options return the usage error before the file is probed.
int playVerb(int argc, char** argv, const std::string& path) {
  VideoPlayOptions options;
  std::string error;
  if (!readVideoPlayOptions(argc, argv, options, &error)) return usageError(error, videoUsage());
  const VideoFileProbe probe = probeVideoFile(path);
  printVideoProbe(probe);
  if (!probe.ok) return 1;

  const bool passthrough = probe.passthrough && !options.live;
  // The codec id is passed only for passthrough; a live run passes an empty one.
  std::unique_ptr<ICapture> capture =
      openVideoFileCapture(path, passthrough ? probe.videoCodecId : std::string());
  if (!capture) return 3;
  const bool av1 = probe.videoCodecId == "av1";
  std::unique_ptr<IAudioSource> sound = capture->createAudioSource();

  PassthroughVideoEncoder encoder(nullptr, nullptr);
  webrtc::VideoCodec codec;
  codec.codecType = av1 ? webrtc::kVideoCodecAV1 : webrtc::kVideoCodecH264;
  codec.width = static_cast<std::uint16_t>(probe.width);
  codec.height = static_cast<std::uint16_t>(probe.height);
  codec.maxFramerate = 60;
  encoder.InitEncode(&codec, webrtc::VideoEncoder::Settings(
                                 webrtc::VideoEncoder::Capabilities(false), 1, 1200));
  CountingSink sink;
  encoder.RegisterEncodeCompleteCallback(&sink);

  std::unique_ptr<webrtc::VideoDecoder> decoder;
  // Decoding is tried only for AV1 in passthrough. If no decoder can be made or configured, play
  // goes on without one and leaves the decode line out of the summary.
  if (passthrough && av1 && !options.noDecode) {
    decoder = makeVideoDecoderFactory()->CreateVideoDecoder(webrtc::SdpVideoFormat("AV1"));
    if (decoder) {
      webrtc::VideoDecoder::Settings settings;
      settings.set_codec_type(webrtc::kVideoCodecAV1);
      settings.set_max_render_resolution({probe.width, probe.height});
      settings.set_number_of_cores(4);
      if (decoder->Configure(settings)) {
        decoder->RegisterDecodeCompleteCallback(&sink);
        sink.decoder = decoder.get();
      }
    }
  }

  PlayCounters counters;
  // The callbacks hold references to locals declared after capture, which are destroyed before it,
  // so none may run once this function starts to return.
  capture->setEncodedCallback([&](const std::shared_ptr<const EncodedAccessUnit>& unit,
                                  std::int64_t timestampUs) {
    ++counters.accessUnits;
    if (unit->keyframe) ++counters.idrUnits;
    // The exchange lets only the first keyframe through, whose data must carry the sequence header
    // or parameter set for a receiver to start decoding.
    if (unit->keyframe && !counters.sawFirstKey.exchange(true)) {
      const bool carries =
          av1 ? !extractAv1SequenceHeader(unit->data.data(), unit->data.size()).empty()
              : h264HasSequenceParameterSet(unit->data.data(), unit->data.size());
      counters.firstKeyCarriesHeader = carries;
    }
    const std::int64_t previous = counters.previousUs.exchange(timestampUs);
    // Timestamps 100000, 133000 and 199000 give gaps of 33000 and 66000 microseconds, and the
    // summary prints 66.0 ms.
    if (previous != 0)
      counters.maxGapUs = std::max(counters.maxGapUs.load(), timestampUs - previous);
    // The unit to drop has already been counted and timed, so it shows in the access units but not
    // in the encoder's frames. The RTP timestamp does not advance for it.
    if (unit->sequence == options.drop) return;
    counters.rtpTimestamp += kRtpTicksPerFrame;
    // The encoded unit travels as the buffer of an ordinary video frame, because the encoder
    // interface accepts nothing else.
    const webrtc::VideoFrame frame =
        webrtc::VideoFrame::Builder()
            .set_video_frame_buffer(rtc::make_ref_counted<EncodedFrameBuffer>(unit))
            .set_timestamp_rtp(counters.rtpTimestamp)
            .set_timestamp_us(timestampUs)
            .build();
    encoder.Encode(frame, nullptr);
  });
  capture->setNv12Callback([&](const std::uint8_t*, int, const std::uint8_t*, int, int, int,
                               std::int64_t) { ++counters.nv12Frames; });

  std::thread reader;
  // start() comes before the audioIdle test on purpose of the order: an idle run still starts the
  // source and merely never reads from it.
  if (sound && sound->start() && !options.audioIdle) {
    counters.audioRunning = true;
    reader = std::thread([&] { pullAudio(*sound, counters); });
    std::printf("  audio out  %d Hz  %d ch\n", sound->sampleRate(), sound->channels());
  }
  // The reader is joined before the source stops, so no read can overlap or follow stop(). It also
  // works when no reader was started.
  const auto stopSound = [&] {
    counters.audioRunning = false;
    if (reader.joinable()) reader.join();
    if (sound) sound->stop();
  };
  if (!capture->start()) {
    std::fprintf(stderr, "capture failed to start\n");
    stopSound();
    if (decoder) decoder->Release();
    return 3;
  }
  for (int t = 1; t <= options.seconds; ++t) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (t % 10 == 0)
      std::printf("  t=%3ds  frames %d  working set %.1f MB\n", t,
                  counters.accessUnits.load() + counters.nv12Frames.load(),
                  static_cast<double>(readMemorySnapshot().workingSetMB));
  }
  capture->stop();
  stopSound();

  // For nothing but a single unit the gap stays 0.0 ms, as there is no earlier timestamp to
  // measure from.
  std::printf("  played %d s (%s): %d access units (%d IDR), %d NV12 frames, max gap %.1f ms\n",
              options.seconds, passthrough ? "passthrough" : "live", counters.accessUnits.load(),
              counters.idrUnits.load(), counters.nv12Frames.load(),
              static_cast<double>(counters.maxGapUs.load()) / 1000);
  // The rate divides by the seconds asked for, which readVideoPlayOptions keeps at 1 or more:
  // 5000000 bytes in 8 s print 5000.0 kbps.
  if (passthrough)
    std::printf("  first keyframe carries %s: %s; encoder sent %d (%d key), %.1f kbps\n",
                av1 ? "sequence header" : "SPS", counters.firstKeyCarriesHeader ? "yes" : "NO",
                sink.frames.load(), sink.keyFrames.load(),
                static_cast<double>(sink.bytes.load()) * 8 / 1000 / options.seconds);
  if (sink.decoder) {
    decoder->Release();
    std::printf("  dav1d decoded %d of %d (%d decode errors), %d without dependency info\n",
                sink.decoded.load(), sink.frames.load(), sink.decodeErrors.load(),
                sink.noDependencyInfo.load());
  }
  std::printf("  audio peak %d%s\n", counters.audioPeak.load(),
              options.audioIdle ? " (audio not pulled)" : "");
  return 0;
}

}  // namespace

// Fills options only after both numbers have passed, so a refusal leaves the caller's values as
// they were. error may be null.
bool readVideoPlayOptions(int argc, char** argv, VideoPlayOptions& options, std::string* error) {
  auto refuse = [error](std::string problem) {
    if (error) *error = std::move(problem);
    return false;
  };
  const std::string secondsText = argValue(argc, argv, "--seconds", "8");
  const std::string dropText = argValue(argc, argv, "--drop", "-1");
  const std::optional<int> seconds = parseWholeIntOption(secondsText);
  const std::optional<std::int64_t> drop = parseWholeInt64Option(dropText);
  // Rates are per second played: never zero seconds.
  if (!seconds || *seconds < 1)
    return refuse("--seconds takes a whole number of seconds, 1 or more, not " + quotedArgument(secondsText));
  if (!drop || *drop < -1)
    return refuse("--drop takes a sequence number, 0 or more (-1: none), not " + quotedArgument(dropText));
  options.seconds = *seconds;
  options.drop = *drop;
  options.live = hasArg(argc, argv, "--live");
  options.noDecode = hasArg(argc, argv, "--no-decode");
  options.audioIdle = hasArg(argc, argv, "--audio-idle");
  return true;
}

// Returns the text of the first problem, or an empty string when there is none. The verb is taken
// from argv[2], and operands holds the input and perhaps an output, which may be empty.
std::string videoValueProblem(int argc, char** argv, const std::vector<std::string>& operands) {
  const std::string verb = argc > 2 ? argv[2] : "";
  if (verb == "play") {
    VideoPlayOptions options;
    std::string error;
    if (!readVideoPlayOptions(argc, argv, options, &error)) return error;
  }
  // Without an input there is no default output to derive and nothing to compare, so the checks
  // are skipped.
  if (verb == "transcode" && !operands.empty()) {
    const std::string codec = argValue(argc, argv, "--codec", "h264");
    if (codec != "h264" && codec != "av1") return "unknown codec " + quotedArgument(codec, '\'') + " (h264 or av1)";
    const std::string output = transcodeOutput(argc, argv, operands[0], operands.size() > 1 ? operands[1] : "");
    // Paths of files that exist: escaped, and bounded by what the system takes.
    if (sameFile(operands[0], output)) return "the output " + printableText(output) + " is the file being read";
  }
  return {};
}

std::string defaultTranscodeOutput(const std::string& input, bool av1) {
  // Only a dot inside the file name starts an extension; a name that begins
  // with its only dot has none.
  const std::size_t nameStart = input.find_last_of('/') == std::string::npos
                                    ? 0
                                    : input.find_last_of('/') + 1;
  const std::size_t dot = input.find_last_of('.');
  // "clips.old/take" has its last dot before the name and ".mp4" has it at the very start, so both
  // keep their whole text; "take.mov" becomes "take.halvit.mp4".
  const bool extension = dot != std::string::npos && dot > nameStart;
  const std::string stem = extension ? input.substr(0, dot) : input;
  return stem + (av1 ? ".halvit-av1.mp4" : ".halvit.mp4");
}

namespace {

// "  (track 2 of 3)" where the file has more than one track of the kind.
std::string trackText(int track, int tracks) {
  if (tracks < 2) return {};
  return "  (track " + std::to_string(track) + " of " + std::to_string(tracks) + ")";
}

}  // namespace

// No file of the system has a longer name: a name that does not name a
// file is echoed no further.
constexpr std::size_t kNameMaxBytes = 255;

// Prints the probe as aligned lines, including for a file that failed: the size and the verdict
// with its error still appear, while the video line is left out if no container was recognised.
void printVideoProbe(const VideoFileProbe& p) {
  // Only what was read: a file that did not open has no container, one
  // without a length no overall rate.
  std::string facts = p.container.empty() ? "" : p.container + ", ";
  char size[32];
  // Counts a megabyte as 1048576 bytes, so 5242880 bytes print as 5.0 MB.
  std::snprintf(size, sizeof size, "%.1f MB", static_cast<double>(p.fileSizeBytes) / 1048576);
  facts += size;
  if (p.durationMs > 0) {
    char timing[64];
    std::snprintf(timing, sizeof timing, ", %.1f s, %d kbps overall",
                  static_cast<double>(p.durationMs) / 1000, p.overallKbps);
    facts += timing;
  } else if (!p.container.empty()) {
    facts += ", length unknown";
  }
  std::printf("  file       %s (%s)\n", printableExcerpt(p.fileName, kNameMaxBytes).c_str(),
              facts.c_str());
  if (p.videoTracks > 0) {
    std::printf("  video      %s %s %s  %dx%d @ %.3f fps  %d kbps%s\n", p.videoCodec.c_str(),
                p.profile.c_str(), p.level.c_str(), p.width, p.height, p.fps, p.videoKbps,
                trackText(p.videoTrack, p.videoTracks).c_str());
    std::string keyframes = "IDR spacing unknown";
    // Checked first, so that a stretch without any keyframe is not reported as an unknown spacing.
    if (p.noKeyframeShown) {
      keyframes = "no IDR among the frames shown";
    } else if (p.keyframeIntervalSec > 0) {
      // Beside the issue, which says the figure against its limit alike.
      keyframes = std::string("IDR every ") + (p.keyframeAtLeast ? ">= " : "") +
                  formatAgainst(p.keyframeIntervalSec, kMaxKeyframeIntervalSec, 2) + " s";
    }
    std::printf("             %s, B-frames %s, interlaced %s, rotation %d%s, decodable %s\n",
                keyframes.c_str(), yesNo(p.bFrames), yesNo(p.interlaced), p.rotation,
                p.mirrored ? " mirrored" : "", yesNo(p.videoDecodable));
  } else if (!p.container.empty()) {
    std::printf("  video      none\n");
  }
  if (p.hasAudio)
    std::printf("  audio      %s  %d Hz  %d ch  %d kbps  decodable %s%s\n", p.audioCodec.c_str(),
                p.sampleRate, p.channels, p.audioKbps, yesNo(p.audioDecodable),
                trackText(p.audioTrack, p.audioTracks).c_str());
  else
    std::printf("  audio      none\n");
  // ok and passthrough are separate: a file that is ok but not passthrough can still be played
  // through a live encode.
  if (p.ok)
    std::printf("  verdict    %s\n", p.passthrough ? "PASSTHROUGH - streams with no re-encoding"
                                                    : "live encode (re-encode for passthrough)");
  else
    std::printf("  verdict    cannot stream: %s\n", p.error.c_str());
  for (const std::string& issue : p.issues) std::printf("    - %s\n", issue.c_str());
  for (const std::string& warning : p.warnings) std::printf("    ! %s\n", warning.c_str());
  // Four characters of Base64 stand for three bytes, so a poster text of 4000 characters prints
  // 3000; padding is not subtracted.
  std::printf("  poster     %zu bytes of JPEG\n", p.poster.size() * 3 / 4);
}

// Without an operand it prints the usage and returns the usage code, whatever the verb.
int runVideo(int argc, char** argv) {
  VideoArguments split = splitVideoArguments(argc, argv);
  if (split.operands.empty()) {
    std::fprintf(stderr, "%s", videoUsage());
    return kUsageError;
  }
  // The options alone from here on: a file named like one is no option.
  std::vector<char*> options = split.optionArgv();
  const int count = static_cast<int>(options.size());
  const std::string verb = argv[2];
  const std::string& path = split.operands[0];
  if (verb == "probe") return probeVerb(path);
  if (verb == "transcode")
    return transcodeVerb(count, options.data(), path,
                         split.operands.size() > 1 ? split.operands[1] : std::string());
  if (verb == "play") return playVerb(count, options.data(), path);
  std::fprintf(stderr, "unknown video verb %s\n", quotedArgument(verb, '\'').c_str());
  return kUsageError;
}

}  // namespace halvit
