// The software encoders at 1920x1080 30 fps screen content with every core
// the machine has, as the library hands them to a stream, on a free machine
// and with one busy loop per core at normal priority (a build beside the
// share):
//
//   ours      the encoder our factory makes for the codec
//   library   the library's own encoder for it, with the thread count the
//             library picks for the size and the cores
//
// Two pictures: the desktop below (screen), and a zooming, panning picture
// under a 120 px bar (motion: every pixel under the bar changes every frame,
// a shared video or game), coded as the transport codes each codec (VP9 as
// video, the others as screen content) at the LAN rate of a 1080p capture.
//
// Each run encodes 150 frames (a second of pictures shown in turn) as fast as the encoder takes them and reports
// the process CPU per frame (the encoder's threads together), the wall time
// of one Encode call (median, p95, longest) and the frames one second of wall time
// holds at that rate. Threads that spin while they wait for each other show
// as CPU per frame that grows with the load; compare within one run:
//   encoder_threads_bench --benchmark_repetitions=3
//       --benchmark_enable_random_interleaving=true
// The busy loops end on their own a few minutes after they start, and with
// the benchmark should that die first.
//
// BM_CoreChanges runs our encoder as a stream meets it, frames paced at
// 30 a second: a still screen (a clock ticking in a corner), two seconds of
// the moving picture, then the still screen again for ten, with a keyframe
// asked for in the middle of it (a wall's picture loss). It counts the
// keyframes, the changes of cores the encoder logs, whether it ends on one
// core, and the frames whose Encode call took longer than a frame interval.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "busy_loops.h"
#include "support/log_capture.h"
#include "encode/software_encoder_factory.h"
#include "encode/video_encoder_factory.h"
#include "libyuv/convert_from_argb.h"
#include "screen_codec_settings.h"
#include "zoom_pan_picture.h"
#include "modules/video_coding/include/video_codec_interface.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr unsigned kKbps = 4000;
// The transport's fixed rate on a direct path: 1920 x 1080 x 30 x 0.15.
constexpr unsigned kMotionKbps = 9331;
constexpr int kBarHeight = 120;
constexpr int kFrames = 150;
// Pictures made before the run and shown in turn: a second of them.
constexpr int kPictures = 30;

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A desktop: a gradient, a box that moves 12 px a frame, a row of blocks
// that change every frame (the display stream benchmark's picture).
rtc::scoped_refptr<webrtc::I420Buffer> screenFrame(int index) {
  auto buffer = webrtc::I420Buffer::Create(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    std::uint8_t* row = buffer->MutableDataY() + y * buffer->StrideY();
    for (int x = 0; x < kWidth; ++x)
      row[x] = static_cast<std::uint8_t>(16 + ((x / 8) * 66 + (y / 5) * 129 + ((x + y) / 12) * 25) / 256);
  }
  const int boxX = (index * 12) % (kWidth - 200);
  for (int y = 400; y < 600; ++y) std::memset(buffer->MutableDataY() + y * buffer->StrideY() + boxX, 200, 200);
  for (int b = 0; b < 32; ++b) {
    const std::uint8_t v = ((index * 33) >> (b % 12)) & 1 ? 235 : 16;
    for (int y = 0; y < 16; ++y) std::memset(buffer->MutableDataY() + y * buffer->StrideY() + b * 16, v, 16);
  }
  for (int y = 0; y < kHeight / 2; ++y) {
    std::memset(buffer->MutableDataU() + y * buffer->StrideU(), 128, kWidth / 2);
    std::memset(buffer->MutableDataV() + y * buffer->StrideV(), 128, kWidth / 2);
  }
  return buffer;
}

// Frame `index` of the moving picture (60 frames a second of it, so two
// apart at 30 fps), the bar mid-grey.
rtc::scoped_refptr<webrtc::I420Buffer> motionFrame(const halvit::bench::ZoomPanPicture& moving,
                                                   int index) {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(kWidth) * kHeight * 4, 0x40);
  moving.draw(bgra.data() + static_cast<std::size_t>(kWidth) * 4 * kBarHeight, kWidth * 4, kWidth,
              kHeight - kBarHeight, index * 2.0 / 60);
  auto buffer = webrtc::I420Buffer::Create(kWidth, kHeight);
  libyuv::ARGBToI420(bgra.data(), kWidth * 4, buffer->MutableDataY(), buffer->StrideY(),
                     buffer->MutableDataU(), buffer->StrideU(), buffer->MutableDataV(),
                     buffer->StrideV(), kWidth, kHeight);
  return buffer;
}

webrtc::VideoCodec codecSettings(webrtc::VideoCodecType type, bool motion) {
  webrtc::VideoCodec codec = halvit::bench::screenCodecSettings(type, kWidth, kHeight, kFps,
                                                                motion ? kMotionKbps : kKbps);
  if (motion && type == webrtc::kVideoCodecVP9) codec.mode = webrtc::VideoCodecMode::kRealtimeVideo;
  return codec;
}

// The desktop with only a clock ticking: the blocks of the top row change,
// nothing else moves.
rtc::scoped_refptr<webrtc::I420Buffer> stillFrame(int index) {
  auto buffer = screenFrame(0);
  for (int b = 0; b < 32; ++b) {
    const std::uint8_t v = ((index * 33) >> (b % 12)) & 1 ? 235 : 16;
    for (int y = 0; y < 16; ++y) std::memset(buffer->MutableDataY() + y * buffer->StrideY() + b * 16, v, 16);
  }
  return buffer;
}

class FrameCounter : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo*) override {
    ++frames;
    bytes += image.size();
    if (image._frameType == webrtc::VideoFrameType::kVideoFrameKey) ++keyframes;
    return Result(Result::OK);
  }
  int frames = 0;
  int keyframes = 0;
  std::size_t bytes = 0;
};

// The codec's encoder from `factory` on every core the machine has, at the
// rate of its picture, handing its frames to `sink`; null if it did not start.
std::unique_ptr<webrtc::VideoEncoder> startEncoder(webrtc::VideoEncoderFactory& factory,
                                                   const std::string& codecName,
                                                   webrtc::VideoCodecType type, bool motion,
                                                   FrameCounter& sink) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::unique_ptr<webrtc::VideoEncoder> encoder =
      factory.CreateVideoEncoder(webrtc::SdpVideoFormat(codecName));
  webrtc::VideoCodec codec = codecSettings(type, motion);
  if (!encoder ||
      encoder->InitEncode(&codec, webrtc::VideoEncoder::Settings(
                                      webrtc::VideoEncoder::Capabilities(false), cores, 1200)) != 0)
    return nullptr;
  encoder->RegisterEncodeCompleteCallback(&sink);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, (motion ? kMotionKbps : kKbps) * 1000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, kFps));
  return encoder;
}

void BM_EncoderThreads(benchmark::State& state, const std::string& codecName,
                       webrtc::VideoCodecType type, bool motion, bool busy, bool ours) {
  // Made before the load starts and not timed.
  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> pictures;
  if (motion) {
    const halvit::bench::ZoomPanPicture moving;
    for (int i = 0; i < kPictures; ++i) pictures.push_back(motionFrame(moving, i));
  } else {
    for (int i = 0; i < kPictures; ++i) pictures.push_back(screenFrame(i));
  }
  const unsigned kbps = motion ? kMotionKbps : kKbps;
  for (auto _ : state) {
    std::unique_ptr<webrtc::VideoEncoderFactory> factory =
        ours ? halvit::makeVideoEncoderFactory("software", nullptr, "")
             : halvit::makeSoftwareEncoderFactory();
    FrameCounter sink;
    std::unique_ptr<webrtc::VideoEncoder> encoder = startEncoder(*factory, codecName, type, motion, sink);
    if (!encoder) {
      state.SkipWithError("encoder did not start");
      return;
    }
    std::unique_ptr<halvit::bench::BusyLoops> loops;
    if (busy) loops = std::make_unique<halvit::bench::BusyLoops>(std::chrono::seconds(300), "/dev/null");
    std::vector<double> callMs;
    const std::vector<webrtc::VideoFrameType> delta{webrtc::VideoFrameType::kVideoFrameDelta};
    const double cpuBefore = processCpuSeconds();
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      auto frame = webrtc::VideoFrame::Builder()
                       .set_video_frame_buffer(pictures[i % kPictures])
                       .set_timestamp_rtp(static_cast<std::uint32_t>(i) * (90000 / kFps))
                       .set_timestamp_us(static_cast<std::int64_t>(i) * 1000000 / kFps)
                       .build();
      const auto start = std::chrono::steady_clock::now();
      encoder->Encode(frame, &delta);
      callMs.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double cpu = processCpuSeconds() - cpuBefore;
    if (loops) loops->stop();
    encoder->Release();
    std::sort(callMs.begin(), callMs.end());
    state.SetIterationTime(wall);
    state.counters["cpu_ms_per_frame"] = cpu * 1000.0 / kFrames;
    state.counters["call_median_ms"] = callMs[callMs.size() / 2];
    state.counters["call_p95_ms"] = callMs[callMs.size() * 95 / 100];
    // The longest call: a keyframe, or an encoder started again on more cores.
    state.counters["call_max_ms"] = callMs.back();
    state.counters["frames_per_s"] = wall > 0 ? kFrames / wall : 0;
    state.counters["encoded"] = sink.frames;
    // What the frames would send at 30 fps against the rate they were given.
    state.counters["kbps_at_30fps"] =
        sink.frames > 0 ? static_cast<double>(sink.bytes) * 8 * kFps / sink.frames / 1000 : 0;
    state.counters["target_kbps"] = kbps;
  }
}

void BM_CoreChanges(benchmark::State& state, const std::string& codecName,
                    webrtc::VideoCodecType type, bool busy) {
  constexpr int kStillBefore = 90;
  constexpr int kBurst = 60;
  constexpr int kStillAfter = 300;
  constexpr int kKeyframeAt = kStillBefore + kBurst + 150;
  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> still;
  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> moving;
  const halvit::bench::ZoomPanPicture zoomPan;
  for (int i = 0; i < kPictures; ++i) {
    still.push_back(stillFrame(i));
    moving.push_back(motionFrame(zoomPan, i));
  }
  for (auto _ : state) {
    halvit::testing::LogCapture logs("encoder-threads-bench");
    std::unique_ptr<webrtc::VideoEncoderFactory> factory =
        halvit::makeVideoEncoderFactory("software", nullptr, "");
    FrameCounter sink;
    std::unique_ptr<webrtc::VideoEncoder> encoder =
        startEncoder(*factory, codecName, type, /*motion=*/false, sink);
    if (!encoder) {
      state.SkipWithError("encoder did not start");
      return;
    }
    std::unique_ptr<halvit::bench::BusyLoops> loops;
    if (busy) loops = std::make_unique<halvit::bench::BusyLoops>(std::chrono::seconds(300), "/dev/null");
    const std::vector<webrtc::VideoFrameType> delta{webrtc::VideoFrameType::kVideoFrameDelta};
    const std::vector<webrtc::VideoFrameType> key{webrtc::VideoFrameType::kVideoFrameKey};
    int late = 0;
    double longestMs = 0;
    const double cpuBefore = processCpuSeconds();
    const auto began = std::chrono::steady_clock::now();
    constexpr int kFramesRun = kStillBefore + kBurst + kStillAfter;
    for (int i = 0; i < kFramesRun; ++i) {
      std::this_thread::sleep_until(began + std::chrono::microseconds(i * 1000000LL / kFps));
      const bool inBurst = i >= kStillBefore && i < kStillBefore + kBurst;
      auto frame = webrtc::VideoFrame::Builder()
                       .set_video_frame_buffer(inBurst ? moving[i % kPictures] : still[i % kPictures])
                       .set_timestamp_rtp(static_cast<std::uint32_t>(i) * (90000 / kFps))
                       .set_timestamp_us(static_cast<std::int64_t>(i) * 1000000 / kFps)
                       .build();
      const auto start = std::chrono::steady_clock::now();
      encoder->Encode(frame, i == kKeyframeAt ? &key : &delta);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      longestMs = std::max(longestMs, ms);
      if (ms > 1000.0 / kFps) ++late;
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    if (loops) loops->stop();
    encoder->Release();
    const std::vector<std::string> changes = logs.settledLines("coding on");
    state.counters["keyframes"] = sink.keyframes;
    state.counters["core_changes"] = static_cast<double>(changes.size());
    state.counters["ends_on_one"] =
        changes.empty() || changes.back().find("coding on one core") != std::string::npos;
    state.counters["late_frames"] = late;
    state.counters["call_max_ms"] = longestMs;
    state.counters["cpu_ms_per_frame"] = cpu * 1000.0 / kFramesRun;
  }
}

void registerBenchmarks() {
  const struct {
    const char* name;
    webrtc::VideoCodecType type;
  } codecs[] = {{"VP8", webrtc::kVideoCodecVP8},
                {"VP9", webrtc::kVideoCodecVP9},
                {"AV1", webrtc::kVideoCodecAV1}};
  for (const bool motion : {false, true}) {
    for (const auto& c : codecs) {
      for (const bool busy : {false, true}) {
        for (const bool ours : {true, false}) {
          const std::string name = std::string("BM_EncoderThreads/") +
                                   (motion ? "motion/" : "screen/") + c.name + "/" +
                                   (busy ? "busy" : "idle") + "/" + (ours ? "ours" : "library");
          benchmark::RegisterBenchmark(name.c_str(),
                                       [codec = std::string(c.name), type = c.type, motion, busy,
                                        ours](benchmark::State& state) {
                                         BM_EncoderThreads(state, codec, type, motion, busy, ours);
                                       })
              ->Iterations(1)
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
  for (const auto& c : codecs) {
    if (c.type == webrtc::kVideoCodecVP8) continue;  // always one core
    for (const bool busy : {false, true}) {
      const std::string name =
          std::string("BM_CoreChanges/") + c.name + "/" + (busy ? "busy" : "idle");
      benchmark::RegisterBenchmark(name.c_str(),
                                   [codec = std::string(c.name), type = c.type,
                                    busy](benchmark::State& state) {
                                     BM_CoreChanges(state, codec, type, busy);
                                   })
          ->Iterations(1)
          ->Unit(benchmark::kSecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], halvit::bench::kBusyLoopsRole) == 0) {
    halvit::bench::runBusyLoops(std::atoi(argv[2]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
