// Encode time per 1920x1080 screen-content frame at 30 fps and 4 Mbps on one
// core, for each software encoder the factory makes (VP8, VP9 from the
// library, our AV1), beside the same codec library driven directly with the
// settings the encoder sets, frame by frame in the same run. The counters
// give median and p95 in milliseconds; the end of the run prints the table
// with the ratio encoder / direct (expected under 1.10; exit code 1 if not).
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <benchmark/benchmark.h>
#include <sched.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "encode/av1_aom_settings.h"
#include "encode/video_encoder_factory.h"
#include "screen_codec_settings.h"
#include "modules/video_coding/include/video_codec_interface.h"

namespace {

// Feeds the same synthetic desktop pictures to two encoders of one codec and compares how long
// each takes. Every driver class offers ok() and encode(buffer, index), which returns the encoded
// byte count, so runPair can start either kind and measurePair can time them alike. The index
// drives the picture, the timestamps and the direct drivers' forced first keyframe, so it has to
// start at 0 and rise by one per frame. Summaries go into the map behind results(), which main
// reads only after the benchmarks have run. main also pins the CPU first, because threads inherit
// that setting when they are created.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr unsigned kKbps = 4000;
constexpr int kFrames = 120;
// 90000 / 30 = 3000 ticks. The direct drivers use a 1/90000 timebase, so the same number is both
// their timestamp step and their frame duration.
constexpr unsigned kRtpTicksPerFrame = 90000 / kFps;

// A desktop: light background, rows of text-like runs, a window with a
// gradient that moves 8 px a frame, and a blinking caret block.
rtc::scoped_refptr<webrtc::I420Buffer> screenFrame(int index) {
  auto buffer = webrtc::I420Buffer::Create(kWidth, kHeight);
  uint8_t* y = buffer->MutableDataY();
  // The left edge runs from 100 to 892, so the 800 px window ends at 1692 at most and stays inside
  // the picture. It wraps after 100 frames: frame 99 has it at 892 and frame 100 back at 100, one
  // large jump within a 120-frame run.
  const int wx = 100 + (index * 8) % 800;
  const int wy = 200;
  for (int row = 0; row < kHeight; ++row) {
    uint8_t* line = y + row * buffer->StrideY();
    for (int col = 0; col < kWidth; ++col) {
      int v = 235;
      // Text fills the middle 12 rows of each 36-row band (rows 12 to 23, 48 to 59 and so on). The
      // row term slants the runs, so neighbouring lines are not identical.
      if ((row / 12) % 3 == 1 && ((col * 7 + row * 3) / 9) % 11 < 6) v = 30;
      if (col >= wx && col < wx + 800 && row >= wy && row < wy + 500) {
        // The gradient is measured from the window's own corner, so it travels with the window as
        // pure motion. Its values run from 60 to 179, which keeps it apart from the text at 250
        // and the background at 235.
        v = 60 + ((col - wx) / 4 + (row - wy) / 3) % 120;
        if (((row - wy) / 16) % 2 == 0 && ((col - wx) / 6) % 7 < 4) v = 250;
      }
      // Drawn for 15 frames and left out for 15, half a second each at 30 fps. Its rows start at
      // 900 and the window ends at row 700, so the two never overlap.
      if (index % 30 < 15 && col >= 1500 && col < 1504 && row >= 900 && row < 920) v = 0;
      line[col] = static_cast<uint8_t>(v);
    }
  }
  // Chroma has half the resolution in both directions, so each sample doubles its coordinates
  // before the window test. That keeps the coloured area lined up with the luma window.
  for (int row = 0; row < kHeight / 2; ++row)
    for (int col = 0; col < kWidth / 2; ++col) {
      const bool inWindow = col * 2 >= wx && col * 2 < wx + 800 && row * 2 >= wy && row * 2 < wy + 500;
      buffer->MutableDataU()[row * buffer->StrideU() + col] = inWindow ? 100 : 128;
      buffer->MutableDataV()[row * buffer->StrideV() + col] = inWindow ? 160 : 128;
    }
  return buffer;
}

struct Result {
  double medianMs = 0;
  double p95Ms = 0;
  double kbps = 0;
};
// Filled by measurePair under the keys "<codec> encoder" and "<codec> direct", which main has to
// spell the same way. A repeated run of a codec replaces its earlier entry.
std::map<std::string, Result>& results() {
  static std::map<std::string, Result> r;
  return r;
}

using EncodeOne = std::function<size_t(const rtc::scoped_refptr<webrtc::I420Buffer>&, int)>;

// Takes the times by value because it sorts them; the list must not be empty. kbps is the rate the
// bytes would need if played at kFps, not at encoding speed: 120 frames last 4 s, so 2,000,000
// bytes give 4000 kbps.
Result summarize(std::vector<double> ms, size_t bytes) {
  std::sort(ms.begin(), ms.end());
  Result r;
  // With an even count this is the upper of the two middle values: for 120 frames, index 60.
  r.medianMs = ms[ms.size() / 2];
  // Nearest rank, rounded up: for 120 frames (11400 + 99) / 100 - 1 = 113, the 114th smallest
  // time. The min keeps the index within the list.
  r.p95Ms = ms[std::min(ms.size() - 1, (ms.size() * 95 + 99) / 100 - 1)];
  r.kbps = bytes * 8.0 / 1000.0 / (double(ms.size()) / kFps);
  return r;
}

// Each iteration makes one fresh frame (untimed) and hands it to our encoder
// and to the direct driver in turn, alternating which goes first, so both
// see the same machine at the same moments. The iteration time is our
// encoder's.
void measurePair(benchmark::State& state, const std::string& codec, const EncodeOne& ours,
                 const EncodeOne& direct) {
  std::vector<double> oursMs, directMs;
  size_t oursBytes = 0, directBytes = 0;
  int index = 0;
  // Times one call in seconds and adds its output to the caller's byte total. Whatever encode does
  // counts, including the direct drivers' copying of packets.
  auto timed = [](const EncodeOne& encode, const rtc::scoped_refptr<webrtc::I420Buffer>& frame,
                  int i, size_t& bytes) {
    const auto start = std::chrono::steady_clock::now();
    bytes += encode(frame, i);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    auto frame = screenFrame(index);
    double a, b;
    // The second encoder may find the picture already in the CPU cache. Swapping the order by even
    // and odd index shares that advantage equally over the run.
    if (index % 2 == 0) {
      a = timed(ours, frame, index, oursBytes);
      b = timed(direct, frame, index, directBytes);
    } else {
      b = timed(direct, frame, index, directBytes);
      a = timed(ours, frame, index, oursBytes);
    }
    // The benchmark library expects seconds here, while the summaries are kept in milliseconds.
    state.SetIterationTime(a);
    oursMs.push_back(a * 1000.0);
    directMs.push_back(b * 1000.0);
    ++index;
  }
  const Result o = summarize(oursMs, oursBytes);
  const Result d = summarize(directMs, directBytes);
  results()[codec + " encoder"] = o;
  results()[codec + " direct"] = d;
  state.counters["enc_median_ms"] = o.medianMs;
  state.counters["enc_p95_ms"] = o.p95Ms;
  state.counters["raw_median_ms"] = d.medianMs;
  state.counters["raw_p95_ms"] = d.p95Ms;
  state.counters["ratio"] = o.medianMs / d.medianMs;
}

webrtc::VideoCodec codecSettings(webrtc::VideoCodecType type) {
  return halvit::bench::screenCodecSettings(type, kWidth, kHeight, kFps, kKbps);
}

class ByteCounter : public webrtc::EncodedImageCallback {
 public:
  // Result here is the callback interface's own nested type, found through the base class ahead of
  // the struct of the same name above.
  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo*) override {
    bytes += image.size();
    return Result(Result::OK);
  }
  size_t bytes = 0;
};

// The encoder exactly as the factory hands it to the library.
class FactoryEncoder {
 public:
  // The order matters: InitEncode has to succeed before the callback and the rates are set. ok_
  // stays false when the factory returns no encoder or InitEncode returns non-zero, and runPair
  // then skips the benchmark.
  FactoryEncoder(const char* format, webrtc::VideoCodecType type) {
    auto factory = halvit::makeVideoEncoderFactory("auto", nullptr, "");
    encoder_ = factory->CreateVideoEncoder(webrtc::SdpVideoFormat(format));
    webrtc::VideoCodec codec = codecSettings(type);
    ok_ = encoder_ &&
          encoder_->InitEncode(&codec, webrtc::VideoEncoder::Settings(
                                           webrtc::VideoEncoder::Capabilities(false), 1, 1200)) == 0;
    if (!ok_) return;
    encoder_->RegisterEncodeCompleteCallback(&sink_);
    webrtc::VideoBitrateAllocation allocation;
    // The allocation is in bits per second, hence the factor 1000. All of it goes to spatial layer
    // 0, temporal layer 0.
    allocation.SetBitrate(0, 0, kKbps * 1000);
    encoder_->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, kFps));
  }
  // Release runs while sink_ still exists. The members are destroyed afterwards in reverse order,
  // sink_ before encoder_.
  ~FactoryEncoder() {
    if (encoder_) encoder_->Release();
  }
  bool ok() const { return ok_; }
  // The result is how much sink_ grew during the call, so it counts what the encoder delivers
  // before Encode returns. Every frame is requested as a delta frame, the first one too; a fresh
  // encoder has no reference yet and has to begin with a keyframe.
  size_t encode(const rtc::scoped_refptr<webrtc::I420Buffer>& buffer, int index) {
    const size_t before = sink_.bytes;
    auto frame = webrtc::VideoFrame::Builder()
                     .set_video_frame_buffer(buffer)
                     .set_timestamp_rtp(static_cast<uint32_t>(index) * kRtpTicksPerFrame)
                     .set_timestamp_ms(index * 1000 / kFps)
                     .build();
    encoder_->Encode(frame, &delta_);
    return sink_.bytes - before;
  }

 private:
  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  ByteCounter sink_;
  std::vector<webrtc::VideoFrameType> delta_{webrtc::VideoFrameType::kVideoFrameDelta};
  bool ok_ = false;
};

// Points the image at the buffer's own planes instead of copying pixels, so the buffer must
// outlive the encode call. Each stride comes from the buffer, as its rows may be longer than the
// picture is wide. The const_cast is needed only because the image struct has no const plane
// pointers.
void wrapI420(vpx_image_t& image, const webrtc::I420Buffer& buffer) {
  vpx_img_wrap(&image, VPX_IMG_FMT_I420, kWidth, kHeight, 1, nullptr);
  image.planes[VPX_PLANE_Y] = const_cast<uint8_t*>(buffer.DataY());
  image.planes[VPX_PLANE_U] = const_cast<uint8_t*>(buffer.DataU());
  image.planes[VPX_PLANE_V] = const_cast<uint8_t*>(buffer.DataV());
  image.stride[VPX_PLANE_Y] = buffer.StrideY();
  image.stride[VPX_PLANE_U] = buffer.StrideU();
  image.stride[VPX_PLANE_V] = buffer.StrideV();
}

// Fetches packets until the codec has no more and returns their total size. It appends because one
// frame can arrive in several packets, as VP8 does with partition output. Clearing the vector
// keeps its capacity, so later frames seldom allocate inside the timed call.
size_t drainVpx(vpx_codec_ctx_t& ctx, std::vector<uint8_t>& out) {
  out.clear();
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx, &iter))
    if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) {
      const auto* b = static_cast<const uint8_t*>(pkt->data.frame.buf);
      out.insert(out.end(), b, b + pkt->data.frame.sz);
    }
  return out.size();
}

// libvpx VP8 with the settings the library's VP8 encoder uses for one
// screen-share stream, one temporal layer, one core.
class Vp8Direct {
 public:
  Vp8Direct() {
    vpx_codec_enc_cfg_t cfg;
    vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
    cfg.g_timebase = {1, 90000};
    // With no lookahead, each encode call yields its own frame at once, which the drain straight
    // after it relies on.
    cfg.g_lag_in_frames = 0;
    cfg.g_error_resilient = 0;
    // Frame dropping is off, so every picture is really encoded and no time in the list stands for
    // a skipped frame.
    cfg.rc_dropframe_thresh = 0;
    cfg.rc_end_usage = VPX_CBR;
    cfg.g_pass = VPX_RC_ONE_PASS;
    cfg.rc_resize_allowed = 0;
    cfg.rc_min_quantizer = 12;
    cfg.rc_max_quantizer = 56;
    cfg.rc_undershoot_pct = 100;
    cfg.rc_overshoot_pct = 15;
    // The buffer sizes are in milliseconds at the target rate: 1000 ms at 4000 kbps is 4,000,000
    // bits.
    cfg.rc_buf_initial_sz = 500;
    cfg.rc_buf_optimal_sz = 600;
    cfg.rc_buf_sz = 1000;
    cfg.kf_mode = VPX_KF_AUTO;
    cfg.kf_max_dist = 3000;
    cfg.g_w = kWidth;
    cfg.g_h = kHeight;
    cfg.g_threads = 1;
    cfg.rc_target_bitrate = kKbps;
    cfg.ts_number_layers = 1;
    cfg.ts_periodicity = 1;
    cfg.ts_rate_decimator[0] = 1;
    cfg.ts_layer_id[0] = 0;
    // The only temporal layer gets the whole rate, so this has to match rc_target_bitrate.
    cfg.ts_target_bitrate[0] = kKbps;
    ok_ = vpx_codec_enc_init(&ctx_, vpx_codec_vp8_cx(), &cfg, VPX_CODEC_USE_OUTPUT_PARTITION) ==
          VPX_CODEC_OK;
    vpx_codec_control(&ctx_, VP8E_SET_NOISE_SENSITIVITY, 0);
    vpx_codec_control(&ctx_, VP8E_SET_STATIC_THRESHOLD, 100u);
    // A negative value fixes VP8's speed. A positive one would let the codec adjust its effort to
    // the time it measures, and the work per frame would vary with machine load.
    vpx_codec_control(&ctx_, VP8E_SET_CPUUSED, -6);
    vpx_codec_control(&ctx_, VP8E_SET_TOKEN_PARTITIONS, VP8_ONE_TOKENPARTITION);
    vpx_codec_control(&ctx_, VP8E_SET_MAX_INTRA_BITRATE_PCT, kMaxIntra);
    vpx_codec_control(&ctx_, VP8E_SET_SCREEN_CONTENT_MODE, 2u);
  }
  ~Vp8Direct() { vpx_codec_destroy(&ctx_); }
  bool ok() const { return ok_; }
  size_t encode(const rtc::scoped_refptr<webrtc::I420Buffer>& buffer, int index) {
    vpx_image_t image;
    wrapI420(image, *buffer);
    // One layer: every delta frame references and updates 'last' only.
    const vpx_enc_frame_flags_t flags =
        index == 0 ? VPX_EFLAG_FORCE_KF
                   : (VP8_EFLAG_NO_REF_GF | VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_GF |
                      VP8_EFLAG_NO_UPD_ARF);
    // Holds the first keyframe to 100% of one frame's budget, 4000 / 30 or about 133 kbit. The
    // usual limit is put back right after the encode, so both calls have to stay around it.
    if (index == 0) vpx_codec_control(&ctx_, VP8E_SET_MAX_INTRA_BITRATE_PCT, 100u);
    vpx_codec_encode(&ctx_, &image, pts_, kRtpTicksPerFrame, flags, VPX_DL_REALTIME);
    if (index == 0) vpx_codec_control(&ctx_, VP8E_SET_MAX_INTRA_BITRATE_PCT, kMaxIntra);
    // Timestamps have to rise with every call, or the codec rejects the frame.
    pts_ += kRtpTicksPerFrame;
    return drainVpx(ctx_, out_);
  }

 private:
  // Half of the 600 ms optimal buffer is 300 ms, or 9 frames at 30 fps, so the limit is 900% of
  // one frame's budget. In integers: 600 / 2 = 300, times 30 = 9000, divided by 10 = 900.
  static constexpr unsigned kMaxIntra = 600 / 2 * kFps / 10;  // % of a frame's budget
  vpx_codec_ctx_t ctx_{};
  vpx_codec_pts_t pts_ = 0;
  std::vector<uint8_t> out_;
  bool ok_ = false;
};

// libvpx VP9 with the settings the library's VP9 encoder uses for one
// screen-share layer on one core at 1080p.
class Vp9Direct {
 public:
  Vp9Direct() {
    vpx_codec_enc_cfg_t cfg;
    vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0);
    cfg.g_bit_depth = VPX_BITS_8;
    cfg.g_profile = 0;
    cfg.g_input_bit_depth = 8;
    cfg.g_w = kWidth;
    cfg.g_h = kHeight;
    cfg.rc_target_bitrate = kKbps;
    cfg.g_error_resilient = 0;
    cfg.g_timebase = {1, 90000};
    cfg.g_lag_in_frames = 0;
    cfg.g_threads = 1;
    cfg.rc_dropframe_thresh = 0;
    cfg.rc_end_usage = VPX_CBR;
    cfg.g_pass = VPX_RC_ONE_PASS;
    cfg.rc_min_quantizer = 8;
    cfg.rc_max_quantizer = 52;
    cfg.rc_undershoot_pct = 50;
    cfg.rc_overshoot_pct = 50;
    cfg.rc_buf_initial_sz = 500;
    cfg.rc_buf_optimal_sz = 600;
    cfg.rc_buf_sz = 1000;
    // The codec places no keyframes by itself, so the one forced at index 0 is the only one in the
    // run.
    cfg.kf_mode = VPX_KF_DISABLED;
    cfg.kf_max_dist = 3000;
    cfg.kf_min_dist = 3000;
    cfg.rc_resize_allowed = 0;
    cfg.temporal_layering_mode = VP9E_TEMPORAL_LAYERING_MODE_NOLAYERING;
    cfg.ts_number_layers = 1;
    cfg.ts_rate_decimator[0] = 1;
    cfg.ts_periodicity = 1;
    cfg.ts_layer_id[0] = 0;
    cfg.ss_number_layers = 1;
    // The rate is given per spatial layer, per combined layer and per temporal layer. With one of
    // each, all three carry the full target and have to change together with rc_target_bitrate.
    cfg.ss_target_bitrate[0] = kKbps;
    cfg.layer_target_bitrate[0] = kKbps;
    cfg.ts_target_bitrate[0] = kKbps;
    ok_ = vpx_codec_enc_init(&ctx_, vpx_codec_vp9_cx(), &cfg, 0) == VPX_CODEC_OK;
    vpx_codec_control(&ctx_, VP8E_SET_MAX_INTRA_BITRATE_PCT, 600 / 2 * kFps / 10);
    vpx_codec_control(&ctx_, VP9E_SET_AQ_MODE, 3);
    vpx_codec_control(&ctx_, VP9E_SET_FRAME_PARALLEL_DECODING, 0);
    vpx_codec_control(&ctx_, VP9E_SET_SVC_GF_TEMPORAL_REF, 0);
    vpx_codec_control(&ctx_, VP8E_SET_CPUUSED, 9);
    vpx_codec_control(&ctx_, VP9E_SET_TILE_COLUMNS, 0);
    vpx_codec_control(&ctx_, VP9E_SET_ROW_MT, 1);
    vpx_codec_control(&ctx_, VP9E_SET_NOISE_SENSITIVITY, 0);
    vpx_codec_control(&ctx_, VP9E_SET_TUNE_CONTENT, 1);
    vpx_codec_control(&ctx_, VP8E_SET_STATIC_THRESHOLD, 1);
  }
  ~Vp9Direct() { vpx_codec_destroy(&ctx_); }
  bool ok() const { return ok_; }
  // Unlike the VP8 driver, this leaves the reference choice to the codec and keeps the 900% intra
  // limit for the first keyframe too.
  size_t encode(const rtc::scoped_refptr<webrtc::I420Buffer>& buffer, int index) {
    vpx_image_t image;
    wrapI420(image, *buffer);
    // Zero-initialised, so every frame is marked as spatial layer 0 and temporal layer 0, the only
    // layer configured.
    vpx_svc_layer_id_t layer{};
    vpx_codec_control(&ctx_, VP9E_SET_SVC_LAYER_ID, &layer);
    vpx_codec_encode(&ctx_, &image, pts_, kRtpTicksPerFrame, index == 0 ? VPX_EFLAG_FORCE_KF : 0,
                     VPX_DL_REALTIME);
    pts_ += kRtpTicksPerFrame;
    return drainVpx(ctx_, out_);
  }

 private:
  vpx_codec_ctx_t ctx_{};
  vpx_codec_pts_t pts_ = 0;
  std::vector<uint8_t> out_;
  bool ok_ = false;
};

// libaom with the settings our AV1 encoder sets.
class Av1Direct {
 public:
  Av1Direct() {
    halvit::Av1StreamSettings stream;
    stream.width = kWidth;
    stream.height = kHeight;
    stream.framerate = kFps;
    stream.targetKbps = kKbps;
    stream.cores = 1;
    aom_codec_enc_cfg_t cfg;
    // The steps depend on each other: the first fills cfg, the second opens the codec with it, the
    // third needs the open context. The && stops at the first failure, so no later step sees an
    // unfinished cfg or context.
    ok_ = halvit::makeAv1EncoderConfig(stream, cfg) &&
          aom_codec_enc_init(&ctx_, aom_codec_av1_cx(), &cfg, 0) == AOM_CODEC_OK &&
          halvit::applyAv1EncoderControls(&ctx_, stream);
  }
  ~Av1Direct() { aom_codec_destroy(&ctx_); }
  bool ok() const { return ok_; }
  size_t encode(const rtc::scoped_refptr<webrtc::I420Buffer>& buffer, int index) {
    aom_image_t image;
    aom_img_wrap(&image, AOM_IMG_FMT_I420, kWidth, kHeight, 1, const_cast<uint8_t*>(buffer->DataY()));
    // The wrap call derives the plane positions from one tightly packed block. I420Buffer has its
    // own strides, so all pointers and strides are replaced with the real ones.
    image.planes[AOM_PLANE_Y] = const_cast<uint8_t*>(buffer->DataY());
    image.planes[AOM_PLANE_U] = const_cast<uint8_t*>(buffer->DataU());
    image.planes[AOM_PLANE_V] = const_cast<uint8_t*>(buffer->DataV());
    image.stride[AOM_PLANE_Y] = buffer->StrideY();
    image.stride[AOM_PLANE_U] = buffer->StrideU();
    image.stride[AOM_PLANE_V] = buffer->StrideV();
    // The timestamp comes from index rather than a running counter, so index has to grow on every
    // call: frame 2 starts at tick 6000.
    aom_codec_encode(&ctx_, &image, static_cast<aom_codec_pts_t>(index) * kRtpTicksPerFrame,
                     kRtpTicksPerFrame, index == 0 ? AOM_EFLAG_FORCE_KF : 0);
    out_.clear();
    aom_codec_iter_t iter = nullptr;
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&ctx_, &iter))
      if (pkt->kind == AOM_CODEC_CX_FRAME_PKT) {
        const auto* b = static_cast<const uint8_t*>(pkt->data.frame.buf);
        out_.insert(out_.end(), b, b + pkt->data.frame.sz);
      }
    int q = 0;
    aom_codec_control(&ctx_, AOME_GET_LAST_QUANTIZER, &q);
    return out_.size();
  }

 private:
  // Zeroed, so that destroying a context that was never opened finds no codec in it instead of
  // stray memory.
  aom_codec_ctx_t ctx_{};
  std::vector<uint8_t> out_;
  bool ok_ = false;
};

// Both encoders are built before any timing and live for one run, so each run starts with fresh
// codec state. codec serves both as the format name for the factory and as the prefix of the
// result keys.
template <typename Direct>
void runPair(benchmark::State& state, const char* codec, webrtc::VideoCodecType type) {
  FactoryEncoder ours(codec, type);
  Direct direct;
  if (!ours.ok() || !direct.ok()) {
    state.SkipWithError("encoder did not start");
    return;
  }
  measurePair(
      state, codec, [&](const auto& buffer, int index) { return ours.encode(buffer, index); },
      [&](const auto& buffer, int index) { return direct.encode(buffer, index); });
}

void BM_Vp8(benchmark::State& s) { runPair<Vp8Direct>(s, "VP8", webrtc::kVideoCodecVP8); }
void BM_Vp9(benchmark::State& s) { runPair<Vp9Direct>(s, "VP9", webrtc::kVideoCodecVP9); }
void BM_Av1(benchmark::State& s) { runPair<Av1Direct>(s, "AV1", webrtc::kVideoCodecAV1); }

// The fixed count gives each codec the same 120 pictures, 4 s of video. Manual time makes the
// library report the value passed to SetIterationTime, leaving out frame drawing and the direct
// encoder.
BENCHMARK(BM_Vp8)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vp9)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Av1)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // One core: pin the process before any encoder thread exists.
  cpu_set_t set;
  CPU_ZERO(&set);
  // Stays on the CPU the process is already running on; sched_getcpu returns -1 on failure, and
  // CPU 0 is used then.
  CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &set);
  sched_setaffinity(0, sizeof set, &set);

  // Initialize removes the flags it knows from argv, so anything left over is unrecognised and
  // ends the program with code 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  bool ok = true;
  std::printf("\n%-6s %12s %12s %12s %12s %9s %9s %9s %9s\n", "codec", "enc median", "enc p95",
              "raw median", "raw p95", "ratio med", "ratio p95", "enc kbps", "raw kbps");
  // A fixed list sets the row order; walking the map would put AV1 first.
  for (const char* codec : {"VP8", "VP9", "AV1"}) {
    auto& r = results();
    auto e = r.find(std::string(codec) + " encoder");
    auto d = r.find(std::string(codec) + " direct");
    // A codec left out by a benchmark filter has no entries, so it gets no row and no say in the
    // exit code.
    if (e == r.end() || d == r.end()) continue;
    const double ratio = e->second.medianMs / d->second.medianMs;
    const double ratio95 = e->second.p95Ms / d->second.p95Ms;
    std::printf("%-6s %10.2fms %10.2fms %10.2fms %10.2fms %9.3f %9.3f %9.0f %9.0f\n", codec,
                e->second.medianMs, e->second.p95Ms, d->second.medianMs, d->second.p95Ms, ratio,
                ratio95, e->second.kbps, d->second.kbps);
    // Only the median ratio decides the exit code; the p95 ratio is just printed. Medians of 5.6
    // ms and 5.0 ms give 1.12 and fail the run, and one such codec is enough.
    if (ratio >= 1.10) ok = false;
  }
  std::printf("encoder / direct median ratio %s 1.10\n", ok ? "below" : "NOT below");
  return ok ? 0 : 1;
}
