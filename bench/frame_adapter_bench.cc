// The CPU cost of the frame adapter path per 1920x1080 frame: BGRA to I420 or
// NV12 (the budget is 2 ms a frame on one core), NV12 copies and a scaled
// delivery under a 720p ceiling.
#include <benchmark/benchmark.h>

#include <vector>

#include "api/make_ref_counted.h"
#include "api/video/video_frame.h"
#include "capture/frame_adapters.h"
#include "capture/nv12_texture_pool.h"
#include "os/d3d11.h"

namespace halvit {
namespace {

// Times the path from a raw picture to a delivered frame: a benchmark pushes one fixed picture
// again and again into a VideoFrameSource, and this sink, attached for the length of the loop,
// receives what comes out. It does no more than count frames and touch the buffer pointer, so it
// adds next to nothing to the time. The native read-back benchmark has no sink and calls its
// buffer directly.
class CountingSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    ++frames;
    benchmark::DoNotOptimize(frame.video_frame_buffer().get());
  }
  int64_t frames = 0;
};

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The values wrap every 256 bytes and shift by one every 4096, so the picture is not flat: byte 1
// is 7, byte 37 is 259 - 256 = 3, byte 4096 is 1.
std::vector<uint8_t> bgraPicture() {
  std::vector<uint8_t> px(static_cast<size_t>(kWidth) * kHeight * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  return px;
}

void runBgra(benchmark::State& state, int nv12Output, int ceiling) {
  auto source = VideoFrameSource::create();
  source->nv12Output = nv12Output;
  source->maxOutputHeight = ceiling;
  CountingSink sink;
  auto* asSource = static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source.get());
  asSource->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  const auto px = bgraPicture();
  int64_t ts = 1;
  for (auto _ : state) {
    source->pushBgra(px.data(), kWidth, kHeight, kWidth * 4, ts);
    ts += 16'667;
  }
  // The source was given a pointer to a local sink that is destroyed before the source is, so the
  // sink is detached first.
  asSource->RemoveSink(&sink);
  // One push must give one delivered frame; dropped frames would pull the mean time down and hide
  // the real cost.
  if (sink.frames != static_cast<int64_t>(state.iterations())) state.SkipWithError("frames dropped");
  state.counters["frames"] = static_cast<double>(sink.frames);
}

void BM_BgraToI420_1080p(benchmark::State& state) { runBgra(state, 0, 0); }
void BM_BgraToNv12_1080p(benchmark::State& state) { runBgra(state, 1, 0); }
void BM_BgraToNv12_1080pScaledTo720p(benchmark::State& state) { runBgra(state, 1, 720); }

void BM_Nv12Copy_1080p(benchmark::State& state) {
  auto source = VideoFrameSource::create();
  CountingSink sink;
  auto* asSource = static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(source.get());
  asSource->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  std::vector<uint8_t> y(static_cast<size_t>(kWidth) * kHeight, 100);
  // NV12 chroma interleaves U and V at half height, so a row is also 1920 bytes: 1920 * 540 =
  // 1,036,800 in all. 128 is neutral colour.
  std::vector<uint8_t> uv(static_cast<size_t>(kWidth) * kHeight / 2, 128);
  int64_t ts = 1;
  for (auto _ : state) {
    source->pushNv12(y.data(), kWidth, uv.data(), kWidth, kWidth, kHeight, ts);
    ts += 16'667;
  }
  asSource->RemoveSink(&sink);
}

// A GPU frame of the simulated device that an encoder wants as I420: one
// read-back (copy to staging, map, copy out) and an NV12 to I420 conversion.
void BM_NativeReadBackToI420_1080p(benchmark::State& state) {
  os::DxgiAdapterDesc adapter;
  os::ComPtr<os::D3D11Device> device;
  os::ComPtr<os::D3D11DeviceContext> context;
  if (os::failed(os::D3D11CreateDevice(&adapter, 0, &device, &context))) {
    state.SkipWithError("no simulated device");
    return;
  }
  auto pool = std::make_shared<Nv12TexturePool>(device, context);
  pool->resize(kWidth, kHeight);
  // Acquired once ahead of the loop, so the set-up of device, pool and frame stays outside the
  // measured time.
  auto buffer = rtc::make_ref_counted<D3D11VideoFrameBuffer>(acquireNativeFrame(pool, 1));
  for (auto _ : state) {
    auto i420 = buffer->ToI420();
    if (!i420) state.SkipWithError("read-back failed");
    benchmark::DoNotOptimize(i420.get());
  }
}

BENCHMARK(BM_BgraToI420_1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgraToNv12_1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgraToNv12_1080pScaledTo720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nv12Copy_1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeReadBackToI420_1080p)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvit

BENCHMARK_MAIN();
