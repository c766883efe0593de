// What streaming a video file costs the program: its CPU time per second of
// stream for a minute of 1080p30 H.264 passed through (no decode, no encode;
// the budget is under 0.05 s per second) and encoded live, beside display 0
// streamed at the same size with the transport's same default codec.
//
// The program runs as a child ("stream"), the test wall and its answerer in
// this process, so the figure is the client's own (its /proc times). For the
// display case the same file plays on display 0 (decoded by the ffmpeg
// command line, put on the screen by this process), so both live encodes
// see the same moving picture. HALVIT_BENCH_SECONDS sets the measured window
// (10 s); HALVIT_BENCH_CLIENT runs another build of the program (a baseline,
// for runs interleaved with this one); HALVIT_BENCH_BASELINE names another
// build whose passthrough runs as one more case of the same run;
// HALVIT_BENCH_PERF names a folder where perf records the program during the
// window.
//
// Beside the program's passthrough, the same file sent by the shortest
// sender this libwebrtc allows (a child of this binary, "--bare-file-sender"):
// the transport's own peer connection factory and field trials, the same
// rates, hint and codec, and an encoder that hands the library the file's
// access units (read up front) at the file's pace. Variants: no sound;
// 10 ms of silence per call; the file's own sound (decoded up front) in
// 10 ms calls, as an audio device would deliver it. So what the library
// itself costs for this stream, and what sound adds, are in the same run:
//   file_stream_bench --benchmark_filter=passthrough --benchmark_repetitions=3
//       --benchmark_enable_random_interleaving=true
// Each row carries the machine's 1-minute load average at the window's end.
//
// Under load: the cases ending in "_busy" run with one busy loop per core at
// normal priority beside them (started before the program, stopped after
// the window). live_encode_vp9_busy is the file decoded and encoded live as
// VP9 by the program; decode_encode_alone_vp9_busy is the same file decoded
// as the program's playback decodes it and each picture encoded by the
// library's VP9 encoder at the program's rates, paced at the file's rate and
// with no transport: the rate the machine sustains for this file under that
// load, which the program's wall_fps is to keep:
//   file_stream_bench --benchmark_filter='vp9_busy' --benchmark_repetitions=3
//       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/peer_connection_interface.h"
#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "bare_peer.h"
#include "busy_loops.h"
#include "capture/capture.h"
#include "child_process.h"
#include "diagnostics/log.h"
#include "media/base/adapted_video_track_source.h"
#include "media_fixtures.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "encode/software_encoder_factory.h"
#include "libyuv/convert.h"
#include "os/media_reader.h"
#include "rtc_base/time_utils.h"
#include "screen_file_player.h"
#include "stream/injectable_audio_device.h"
#include "stream/peer_connection_factory.h"
#include "stream/rate_policy.h"
#include "wall/test_wall.h"
#include "wall/webrtc_answerer.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;

// User and system time of every thread of `pid`, in seconds.
double childCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double user = 0, system = 0;
  // Fields after the name start at 3 (state); utime is 14, stime 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) user = std::stod(field);
    if (index == 15) system = std::stod(field);
  }
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int windowSeconds() {
  const char* text = std::getenv("HALVIT_BENCH_SECONDS");
  const int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 10;
}

// ---- The bare sender process ----

constexpr const char* kBareRole = "--bare-file-sender";

std::atomic<bool> gStop{false};
void onStopSignal(int) { gStop = true; }

// One access unit of the file as the library will take it.
struct FileUnit {
  rtc::scoped_refptr<webrtc::EncodedImageBuffer> data;
  std::int64_t timeUs = 0;
  bool keyframe = false;
};

struct FileContents {
  std::vector<FileUnit> units;
  int width = 0;
  int height = 0;
  std::int64_t loopUs = 0;
  int bitRate = 0;
  std::vector<std::int16_t> sound;  // 48 kHz stereo, when asked for
};

// The whole file at once: its H.264 as Annex B units, and its sound decoded.
bool readWholeFile(const std::string& path, bool withSound, FileContents& out) {
  os::MediaReader::initLibrary();
  std::unique_ptr<os::MediaReader> reader;
  if (os::failed(os::MediaReader::open(path, reader))) return false;
  const int video = reader->defaultStream(os::MediaKind::video);
  if (video < 0 || os::failed(reader->selectCompressed(video, true))) return false;
  const int audio = withSound ? reader->defaultStream(os::MediaKind::audio) : -1;
  if (withSound && (audio < 0 || os::failed(reader->selectAudio(audio)))) return false;
  const os::MediaStreamInfo& info = reader->streams()[video];
  out.width = info.width;
  out.height = info.height;
  out.bitRate = static_cast<int>(info.bitRate);
  std::int64_t lastUs = 0;
  os::MediaSample sample;
  for (;;) {
    const os::ReadStatus status = reader->read(sample);
    if (status == os::ReadStatus::endOfStream) break;
    if (status == os::ReadStatus::failed) return false;
    if (status != os::ReadStatus::sample) continue;
    if (sample.stream == video && !sample.data.empty()) {
      out.units.push_back({webrtc::EncodedImageBuffer::Create(sample.data.data(), sample.data.size()),
                           sample.timeUs, sample.keyframe});
      lastUs = std::max(lastUs, sample.timeUs + sample.durationUs);
    } else if (sample.stream == audio) {
      const auto* pcm = reinterpret_cast<const std::int16_t*>(sample.data.data());
      out.sound.insert(out.sound.end(), pcm, pcm + sample.data.size() / 2);
    }
  }
  out.loopUs = lastUs;
  return !out.units.empty() && out.units.front().keyframe && out.loopUs > 0 &&
         (!withSound || !out.sound.empty());
}

// A frame that is only a pointer to its access unit.
class UnitBuffer : public webrtc::VideoFrameBuffer {
 public:
  UnitBuffer(const FileUnit* unit, int width, int height)
      : unit_(unit), width_(width), height_(height) {}
  Type type() const override { return Type::kNative; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override {
    auto black = webrtc::I420Buffer::Create(width_, height_);
    webrtc::I420Buffer::SetBlack(black.get());
    return black;
  }
  const FileUnit* unit() const { return unit_; }

 private:
  const FileUnit* unit_;
  int width_;
  int height_;
};

// Hands each frame's unit to the library as its encoded image, uncopied.
class UnitEncoder : public webrtc::VideoEncoder {
 public:
  int InitEncode(const webrtc::VideoCodec*, const Settings&) override {
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t Encode(const webrtc::VideoFrame& frame,
                 const std::vector<webrtc::VideoFrameType>*) override {
    if (!callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    const auto buffer = frame.video_frame_buffer();
    if (buffer->type() != webrtc::VideoFrameBuffer::Type::kNative) return WEBRTC_VIDEO_CODEC_OK;
    const FileUnit& unit = *static_cast<const UnitBuffer*>(buffer.get())->unit();
    webrtc::EncodedImage image;
    image.SetEncodedData(unit.data);
    image._encodedWidth = static_cast<uint32_t>(buffer->width());
    image._encodedHeight = static_cast<uint32_t>(buffer->height());
    image.SetTimestamp(frame.timestamp());
    image.ntp_time_ms_ = frame.ntp_time_ms();
    image.capture_time_ms_ = frame.render_time_ms();
    image._frameType = unit.keyframe ? webrtc::VideoFrameType::kVideoFrameKey
                                     : webrtc::VideoFrameType::kVideoFrameDelta;
    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecH264;
    info.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
    info.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
    info.codecSpecific.H264.idr_frame = unit.keyframe;
    callback_->OnEncodedImage(image, &info);
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters&) override {}
  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "BareUnits";
    info.scaling_settings = ScalingSettings(ScalingSettings::kOff);
    info.supports_native_handle = true;
    info.has_trusted_rate_controller = true;
    info.is_hardware_accelerated = true;
    return info;
  }

 private:
  webrtc::EncodedImageCallback* callback_ = nullptr;
};

class UnitEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  // The two H.264 formats the transport offers for a file.
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return {webrtc::CreateH264Format(webrtc::H264Profile::kProfileConstrainedHigh,
                                     webrtc::H264Level::kLevel5_2, "1", false),
            webrtc::CreateH264Format(webrtc::H264Profile::kProfileConstrainedBaseline,
                                     webrtc::H264Level::kLevel3_1, "1", false)};
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat&) override {
    return std::make_unique<UnitEncoder>();
  }
};

// Hands frames on as they come: no adaptation, as the rates forbid it.
class UnitSource : public rtc::AdaptedVideoTrackSource {
 public:
  void push(const webrtc::VideoFrame& frame) { OnFrame(frame); }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return true; }
  absl::optional<bool> needs_denoising() const override { return false; }
};

// The file's sound looped, or silence, 10 ms per read.
class LoopedSound : public IAudioSource {
 public:
  explicit LoopedSound(const std::vector<std::int16_t>* pcm) : pcm_(pcm) {}
  bool start() override { return true; }
  void stop() override {}
  int sampleRate() const override { return 48000; }
  int channels() const override { return 2; }
  bool read(std::int16_t* out, std::size_t count) override {
    if (!pcm_ || pcm_->empty()) {
      std::memset(out, 0, count * sizeof *out);
      return true;
    }
    for (std::size_t done = 0; done < count;) {
      const std::size_t n = std::min(count - done, pcm_->size() - at_);
      std::memcpy(out + done, pcm_->data() + at_, n * sizeof *out);
      done += n;
      at_ = (at_ + n) % pcm_->size();
    }
    return true;
  }

 private:
  const std::vector<std::int16_t>* pcm_;
  std::size_t at_ = 0;
};

// `sound`: "none", "silence" or "file".
int runBareFileSender(int port, const std::string& path, const std::string& sound) {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  FileContents file;
  if (!readWholeFile(path, sound == "file", file)) {
    std::fprintf(stderr, "cannot read the units of %s\n", path.c_str());
    return 2;
  }
  LoopedSound looped(sound == "file" ? &file.sound : nullptr);

  PeerConnectionThreads threads;
  threads.start("bare");
  PeerConnectionFactoryOptions factoryOptions;
  factoryOptions.videoEncoders = std::make_unique<UnitEncoderFactory>();
  factoryOptions.loopbackOnly = true;
  factoryOptions.threadPrefix = "bare";
  if (sound != "none") factoryOptions.audioDevice = makeInjectableAudioDevice(&looped);
  auto factory = makePeerConnectionFactory(threads, std::move(factoryOptions));
  if (!factory) return 2;
  auto source = rtc::make_ref_counted<UnitSource>();
  auto video = factory->CreateVideoTrack("video0", source.get());
  video->set_content_hint(webrtc::VideoTrackInterface::ContentHint::kDetailed);
  rtc::scoped_refptr<webrtc::AudioSourceInterface> audioSource;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> audio;
  if (sound != "none") {
    cricket::AudioOptions options;
    options.echo_cancellation = false;
    options.auto_gain_control = false;
    options.noise_suppression = false;
    options.highpass_filter = false;
    audioSource = factory->CreateAudioSource(options);
    audio = factory->CreateAudioTrack("audio0", audioSource.get());
  }

  // The transport's rates for a passed-through file of this bit rate.
  RateInputs rates;
  rates.passthrough = true;
  rates.passthroughBitrateBps = file.bitRate;
  const int target = targetBitrateBps(rates);
  const int floor = bitrateFloorBps(rates);
  bench::BarePeer peer;
  const auto prepare = [&](webrtc::PeerConnectionInterface& pc) {
    auto transceiver = bench::addSendOnlyVideo(
        pc, video, "bare-stream", std::max(startBitrateBps(target), floor), floor, target);
    if (!transceiver) return false;
    webrtc::RtpParameters parameters = transceiver->sender()->GetParameters();
    parameters.degradation_preference = webrtc::DegradationPreference::DISABLED;
    transceiver->sender()->SetParameters(parameters);
    return !audio || pc.AddTrack(audio, {"bare-stream"}).ok();
  };
  if (!peer.connect(factory, port, "bare-stream", "Bare", "file", prepare)) return 2;

  // The file's pace: each unit at its own time, looped.
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t pass = 0; !gStop; ++pass) {
    for (const FileUnit& unit : file.units) {
      const auto due = start + std::chrono::microseconds(pass * file.loopUs + unit.timeUs);
      std::this_thread::sleep_until(due);
      if (gStop) break;
      source->push(webrtc::VideoFrame::Builder()
                       .set_video_frame_buffer(rtc::make_ref_counted<UnitBuffer>(
                           &unit, file.width, file.height))
                       .set_timestamp_us(rtc::TimeMicros())
                       .build());
    }
  }
  peer.close();
  video = nullptr;
  audio = nullptr;
  audioSource = nullptr;
  factory = nullptr;
  threads.stop();
  return 0;
}

// The machine's 1-minute load average.
double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

// What sends the stream: the program, or the bare sender with its sound.
enum class Sender { program, baselineProgram, bare, bareSilence, bareFileSound };

// The library's VP9 encoder as the transport sets it for a 1080p30 picture:
// fluid content, one layer, the program's ceiling for the size.
class AloneVp9Encoder : public webrtc::EncodedImageCallback {
 public:
  AloneVp9Encoder(int width, int height, int fps) : fps_(fps) {
    encoder_ = makeSoftwareEncoderFactory()->CreateVideoEncoder(webrtc::SdpVideoFormat("VP9"));
    if (!encoder_) return;
    const int kbps = static_cast<int>(static_cast<std::int64_t>(width) * height * fps * 15 / 100 / 1000);
    webrtc::VideoCodec codec;
    codec.codecType = webrtc::kVideoCodecVP9;
    codec.width = static_cast<std::uint16_t>(width);
    codec.height = static_cast<std::uint16_t>(height);
    codec.startBitrate = static_cast<unsigned>(kbps);
    codec.maxBitrate = static_cast<unsigned>(kbps);
    codec.minBitrate = 30;
    codec.maxFramerate = static_cast<std::uint32_t>(fps);
    codec.qpMax = 56;
    codec.mode = webrtc::VideoCodecMode::kRealtimeVideo;
    codec.numberOfSimulcastStreams = 1;
    codec.SetFrameDropEnabled(true);
    *codec.VP9() = webrtc::VideoEncoder::GetDefaultVp9Settings();
    codec.VP9()->numberOfSpatialLayers = 1;
    codec.VP9()->numberOfTemporalLayers = 1;
    codec.spatialLayers[0] = {};
    codec.spatialLayers[0].width = static_cast<std::uint16_t>(width);
    codec.spatialLayers[0].height = static_cast<std::uint16_t>(height);
    codec.spatialLayers[0].maxFramerate = static_cast<float>(fps);
    codec.spatialLayers[0].numberOfTemporalLayers = 1;
    codec.spatialLayers[0].maxBitrate = static_cast<unsigned>(kbps);
    codec.spatialLayers[0].targetBitrate = static_cast<unsigned>(kbps);
    codec.spatialLayers[0].minBitrate = 30;
    codec.spatialLayers[0].active = true;
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    ok_ = encoder_->InitEncode(&codec, webrtc::VideoEncoder::Settings(
                                           webrtc::VideoEncoder::Capabilities(false), cores,
                                           1200)) == WEBRTC_VIDEO_CODEC_OK;
    if (!ok_) return;
    encoder_->RegisterEncodeCompleteCallback(this);
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, static_cast<std::uint32_t>(kbps) * 1000);
    encoder_->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, fps));
  }
  ~AloneVp9Encoder() override {
    if (encoder_) encoder_->Release();
  }
  bool ok() const { return ok_; }
  void encode(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer, std::int64_t index) {
    const std::vector<webrtc::VideoFrameType> types = {
        index == 0 ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta};
    encoder_->Encode(webrtc::VideoFrame::Builder()
                         .set_video_frame_buffer(buffer)
                         .set_timestamp_rtp(static_cast<std::uint32_t>(index * 90000 / fps_))
                         .set_timestamp_us(rtc::TimeMicros())
                         .build(),
                     &types);
  }
  Result OnEncodedImage(const webrtc::EncodedImage&, const webrtc::CodecSpecificInfo*) override {
    ++encoded;
    return Result(Result::OK);
  }
  long long encoded = 0;

 private:
  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  int fps_;
  bool ok_ = false;
};

// The file decoded (NV12 at its own size, the decoder's own thread count, as
// the program's playback decodes it) and encoded at its pace for `seconds`
// after `warmUp`: frames encoded per second of the window. A picture whose
// successor is already due when the encoder is free is dropped, as the
// library's encoder queue keeps only the newest picture. Negative when the
// file cannot be decoded or the encoder made.
double decodeEncodeAloneFps(const std::string& path, std::chrono::seconds warmUp,
                            std::chrono::seconds seconds) {
  os::MediaReader::initLibrary();
  std::unique_ptr<os::MediaReader> reader;
  if (os::failed(os::MediaReader::open(path, reader))) return -1;
  const int video = reader->defaultStream(os::MediaKind::video);
  if (video < 0) return -1;
  const os::MediaStreamInfo& info = reader->streams()[video];
  os::VideoOutput output;
  output.format = os::PixelFormat::nv12;
  output.width = info.width & ~1;
  output.height = info.height & ~1;
  if (os::failed(reader->selectVideo(video, output))) return -1;
  AloneVp9Encoder encoder(output.width, output.height, 30);
  if (!encoder.ok()) return -1;
  const auto start = std::chrono::steady_clock::now() + 100ms;
  const auto windowStart = start + warmUp;
  const auto windowEnd = windowStart + seconds;
  const std::int64_t originUs = reader->startUs();
  std::int64_t loopUs = 0, lastUs = 0, index = 0;
  long long encodedAtStart = -1;
  os::MediaSample sample;
  for (;;) {
    const os::ReadStatus status = reader->read(sample);
    if (status == os::ReadStatus::failed) return -1;
    if (status == os::ReadStatus::endOfStream) {
      loopUs += lastUs + 1'000'000 / 30;
      if (os::failed(reader->seek(0))) return -1;
      continue;
    }
    if (status != os::ReadStatus::sample || sample.stream != video) continue;
    lastUs = sample.timeUs - originUs;
    const auto due = start + std::chrono::microseconds(loopUs + lastUs);
    if (due >= windowEnd) break;
    if (encodedAtStart < 0 && due >= windowStart) encodedAtStart = encoder.encoded;
    // Its successor is due already: the encoder would take that one instead.
    if (std::chrono::steady_clock::now() >= due + std::chrono::microseconds(1'000'000 / 30)) continue;
    std::this_thread::sleep_until(due);
    auto i420 = webrtc::I420Buffer::Create(output.width, output.height);
    const std::uint8_t* y = sample.data.data();
    libyuv::NV12ToI420(y, sample.stride, y + sample.uvOffset, sample.uvStride,
                       i420->MutableDataY(), i420->StrideY(), i420->MutableDataU(),
                       i420->StrideU(), i420->MutableDataV(), i420->StrideV(), output.width,
                       output.height);
    encoder.encode(i420, index++);
  }
  const long long encoded = encoder.encoded - std::max(0LL, encodedAtStart);
  return static_cast<double>(encoded) / static_cast<double>(seconds.count());
}

void decodeEncodeAlone(benchmark::State& state, bool busy) {
  std::string why;
  const std::string path = mediatest::fixturePath("h264_1080p_60s", &why);
  if (path.empty()) {
    state.SkipWithError(("fixture cannot be made: " + why).c_str());
    return;
  }
  const int window = windowSeconds();
  for (auto _ : state) {
    std::unique_ptr<bench::BusyLoops> loops;
    if (busy) {
      loops = std::make_unique<bench::BusyLoops>(
          std::chrono::seconds(window + 60),
          (std::filesystem::temp_directory_path() / "halvit-file-stream-bench-busy.log").string());
    }
    const double fps = decodeEncodeAloneFps(path, 3s, std::chrono::seconds(window));
    if (fps < 0) {
      state.SkipWithError("the file could not be decoded or the VP9 encoder made");
      return;
    }
    state.SetIterationTime(window);
    state.counters["encoded_fps"] = fps;
    state.counters["load"] = loadAverage();
  }
}

const char* bareSound(Sender sender) {
  switch (sender) {
    case Sender::bareSilence: return "silence";
    case Sender::bareFileSound: return "file";
    default: return "none";
  }
}

void streamCost(benchmark::State& state, bool file, bool live, Sender sender,
                const std::string& name, const std::string& codec, bool busy) {
  const char* exe = std::getenv(sender == Sender::baselineProgram ? "HALVIT_BENCH_BASELINE"
                                                                  : "HALVIT_BENCH_CLIENT");
  std::vector<std::string> args = {exe && *exe ? exe : HALVIT_CLIENT_EXE, "stream", "--stun",
                                   "stun:127.0.0.1:3478"};
  std::string why;
  const std::string path = mediatest::fixturePath("h264_1080p_60s", &why);
  if (path.empty()) {
    state.SkipWithError(("fixture cannot be made: " + why).c_str());
    return;
  }
  std::unique_ptr<bench::ScreenFilePlayer> player;
  if (file) {
    args.insert(args.end(), {"--file", path});
    if (live) args.push_back("--live");
    if (!codec.empty()) args.insert(args.end(), {"--codec", codec});
  } else {
    args.insert(args.end(), {"--fps", "30"});
    player = std::make_unique<bench::ScreenFilePlayer>(path);
    if (!player->ok()) {
      state.SkipWithError("the file cannot be played on the display (DISPLAY, ffmpeg)");
      return;
    }
  }
  for (auto _ : state) {
    std::unique_ptr<bench::BusyLoops> loops;
    if (busy) {
      loops = std::make_unique<bench::BusyLoops>(
          std::chrono::seconds(windowSeconds() + 180),
          (std::filesystem::temp_directory_path() / "halvit-file-stream-bench-busy.log").string());
    }
    test::TestWall wall;
    test::WebRtcAnswerer answerer(wall);
    std::vector<std::string> run = args;
    if (sender == Sender::program || sender == Sender::baselineProgram) {
      run.insert(run.end(), {"--signal", "127.0.0.1:" + std::to_string(wall.port())});
    } else {
      run = {"/proc/self/exe", kBareRole, std::to_string(wall.port()), path, bareSound(sender)};
    }
    bench::BenchChild client;
    const std::string log =
        (std::filesystem::temp_directory_path() / ("halvit-file-stream-bench-" + name + ".log"))
            .string();
    if (!client.spawn(run, {.log = log})) {
      state.SkipWithError("the program did not start");
      return;
    }
    if (!wall.waitForMessages("hello", 1, 60s) || !wall.send(R"({"type":"request_reoffer"})") ||
        !answerer.waitFor(
            [](const test::ReceivedMedia& m) { return m.connected && m.videoFrames >= 30; },
            60s)) {
      state.SkipWithError(("no stream reached the wall; see " + log).c_str());
      return;
    }
    const test::ReceivedMedia mediaBefore = answerer.media();
    const long long shownBefore = player ? player->shown() : 0;
    const double cpuBefore = childCpuSeconds(client.pid());
    const auto start = std::chrono::steady_clock::now();
    bench::BenchChild profiler;
    if (const char* perfDir = std::getenv("HALVIT_BENCH_PERF"); perfDir && *perfDir) {
      profiler.spawn({"/usr/bin/perf", "record", "-F", "499", "--call-graph", "dwarf,32768", "-p",
                      std::to_string(client.pid()), "-o",
                      (std::filesystem::path(perfDir) / (name + ".data")).string()},
                     {.log = log + ".perf"});
    }
    std::this_thread::sleep_for(std::chrono::seconds(windowSeconds()));
    profiler.stop(10s, SIGINT);
    const double cpu = childCpuSeconds(client.pid()) - cpuBefore;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (loops) loops->stop();
    const test::ReceivedMedia media = answerer.media();
    state.SetIterationTime(elapsed);
    state.counters["cpu_s_per_s"] = cpu / elapsed;
    state.counters["wall_fps"] = (media.videoFrames - mediaBefore.videoFrames) / elapsed;
    // 10 ms blocks of sound decoded at the wall per second (100 when it all arrives).
    state.counters["audio_blocks_s"] = (media.audioFrames - mediaBefore.audioFrames) / elapsed;
    state.counters["load"] = loadAverage();
    if (player) state.counters["screen_fps"] = (player->shown() - shownBefore) / elapsed;
    state.SetLabel(media.lastCodec + " " + std::to_string(media.width) + "x" +
                   std::to_string(media.height));
    client.stop(10s, SIGINT);
  }
}

}  // namespace
}  // namespace halvit

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], halvit::bench::kBusyLoopsRole) == 0)
    halvit::bench::runBusyLoops(std::atoi(argv[2]));
  if (argc >= 5 && std::strcmp(argv[1], halvit::kBareRole) == 0)
    return halvit::runBareFileSender(std::atoi(argv[2]), argv[3], argv[4]);
  halvit::log::Options options;
  options.logDir = std::filesystem::temp_directory_path() / "halvit-file-stream-bench";
  options.consoleSink = false;
  options.debuggerSink = false;
  halvit::log::init(options);
  using halvit::Sender;
  struct Case {
    const char* name;
    bool file;
    bool live;
    Sender sender;
    const char* codec = "";
    bool busy = false;
  };
  std::vector<Case> cases = {
      Case{"passthrough_1080p30_h264", true, false, Sender::program},
      Case{"bare_passthrough_1080p30_h264", true, false, Sender::bare},
      Case{"bare_passthrough_1080p30_h264_silence", true, false, Sender::bareSilence},
      Case{"bare_passthrough_1080p30_h264_file_sound", true, false, Sender::bareFileSound},
      Case{"live_encode_1080p30", true, true, Sender::program},
      Case{"display_1080p30_playing_the_file", false, false, Sender::program},
      Case{"live_encode_vp9_busy", true, true, Sender::program, "vp9", true}};
  if (const char* baseline = std::getenv("HALVIT_BENCH_BASELINE"); baseline && *baseline)
    cases.push_back(
        Case{"baseline_passthrough_1080p30_h264", true, false, Sender::baselineProgram});
  if (const char* baseline = std::getenv("HALVIT_BENCH_BASELINE"); baseline && *baseline)
    cases.push_back(Case{"baseline_live_encode_vp9_busy", true, true, Sender::baselineProgram,
                         "vp9", true});
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark((std::string("FileStream/") + c.name).c_str(),
                                 [c](benchmark::State& state) {
                                   halvit::streamCost(state, c.file, c.live, c.sender, c.name,
                                                      c.codec, c.busy);
                                 })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::RegisterBenchmark("FileStream/decode_encode_alone_vp9_busy",
                               [](benchmark::State& state) { halvit::decodeEncodeAlone(state, true); })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  halvit::log::shutdown();
  return 0;
}
