#include "encode/av1_aom_settings.h"

#include <aom/aomcx.h>

#include <algorithm>

namespace halvit {
namespace {

constexpr unsigned kRtpTicksPerSecond = 90000;
constexpr int kQpMin = 10;
constexpr int kQpMax = 56;

}  // namespace

int av1SpeedFor(int width, int height) {
  // Slower presets buy quality where pixels are few; large screens need the
  // fastest real-time preset to keep up on one core.
  const long pixels = static_cast<long>(width) * height;
  if (pixels <= 320 * 180) return 7;
  if (pixels <= 640 * 360) return 8;
  if (pixels <= 1280 * 720) return 9;
  return 10;
}

int av1ThreadsFor(int width, int height, int cores) {
  const long pixels = static_cast<long>(width) * height;
  int threads = 1;
  if (pixels >= 1920 * 1080 && cores > 8) threads = 8;
  else if (pixels >= 1280 * 720 && cores > 4) threads = 4;
  else if (pixels >= 640 * 360 && cores > 2) threads = 2;
  return std::max(1, threads);
}

int av1TileColumnsFor(int threads) { return threads >= 4 ? 2 : (threads >= 2 ? 1 : 0); }

bool makeAv1EncoderConfig(const Av1StreamSettings& stream, aom_codec_enc_cfg_t& cfg) {
  if (aom_codec_enc_config_default(aom_codec_av1_cx(), &cfg, AOM_USAGE_REALTIME) != AOM_CODEC_OK)
    return false;
  cfg.g_usage = AOM_USAGE_REALTIME;
  cfg.g_w = static_cast<unsigned>(stream.width);
  cfg.g_h = static_cast<unsigned>(stream.height);
  cfg.g_threads = static_cast<unsigned>(av1ThreadsFor(stream.width, stream.height, stream.cores));
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = kRtpTicksPerSecond;
  cfg.g_input_bit_depth = 8;
  cfg.g_error_resilient = 0;
  cfg.g_lag_in_frames = 0;  // no look-ahead: every frame comes out at once
  cfg.g_pass = AOM_RC_ONE_PASS;
  cfg.rc_end_usage = AOM_CBR;
  cfg.rc_target_bitrate = std::max(1u, stream.targetKbps);
  // libaom drops a frame once its buffer falls below this share of the
  // optimal level: the library's own AV1 encoder uses 30.
  cfg.rc_dropframe_thresh = stream.frameDropping ? 30 : 0;
  cfg.rc_undershoot_pct = 50;
  cfg.rc_overshoot_pct = 50;
  cfg.rc_buf_initial_sz = 600;
  cfg.rc_buf_optimal_sz = 600;
  cfg.rc_buf_sz = 1000;
  cfg.rc_min_quantizer = kQpMin;
  cfg.rc_max_quantizer = kQpMax;
  cfg.kf_mode = AOM_KF_DISABLED;  // keyframes only on request
  return true;
}

bool applyAv1EncoderControls(aom_codec_ctx_t* ctx, const Av1StreamSettings& stream) {
  bool ok = true;
  auto set = [&](int id, int value) {
    if (aom_codec_control(ctx, id, value) != AOM_CODEC_OK) ok = false;
  };
  set(AOME_SET_CPUUSED, av1SpeedFor(stream.width, stream.height));
  set(AV1E_SET_TUNE_CONTENT, stream.screenContent ? AOM_CONTENT_SCREEN : AOM_CONTENT_DEFAULT);
  set(AV1E_SET_ENABLE_PALETTE, stream.screenContent ? 1 : 0);
  set(AV1E_SET_ENABLE_CDEF, 1);
  set(AV1E_SET_ENABLE_TPL_MODEL, 0);
  set(AV1E_SET_DELTAQ_MODE, 0);
  set(AV1E_SET_ENABLE_ORDER_HINT, 0);
  set(AV1E_SET_AQ_MODE, 3);
  set(AOME_SET_MAX_INTRA_BITRATE_PCT, 300);
  set(AV1E_SET_COEFF_COST_UPD_FREQ, 3);
  set(AV1E_SET_MODE_COST_UPD_FREQ, 3);
  set(AV1E_SET_MV_COST_UPD_FREQ, 3);
  set(AV1E_SET_ROW_MT, 1);
  set(AV1E_SET_ENABLE_OBMC, 0);
  set(AV1E_SET_NOISE_SENSITIVITY, 0);
  set(AV1E_SET_ENABLE_WARPED_MOTION, 0);
  set(AV1E_SET_ENABLE_GLOBAL_MOTION, 0);
  set(AV1E_SET_ENABLE_REF_FRAME_MVS, 0);
  set(AV1E_SET_ENABLE_RESTORATION, 0);
  set(AV1E_SET_ENABLE_INTRABC, 0);
  set(AV1E_SET_TILE_COLUMNS,
      av1TileColumnsFor(av1ThreadsFor(stream.width, stream.height, stream.cores)));
  return ok;
}

bool setAv1EncoderCores(aom_codec_ctx_t* ctx, aom_codec_enc_cfg_t& cfg,
                        const Av1StreamSettings& stream) {
  const int threads = av1ThreadsFor(stream.width, stream.height, stream.cores);
  aom_codec_enc_cfg_t next = cfg;
  next.g_threads = static_cast<unsigned>(threads);
  // libaom takes a new thread count and tile layout between two frames:
  // neither is a sequence header field.
  if (aom_codec_enc_config_set(ctx, &next) != AOM_CODEC_OK) return false;
  if (aom_codec_control(ctx, AV1E_SET_TILE_COLUMNS, av1TileColumnsFor(threads)) != AOM_CODEC_OK) {
    aom_codec_enc_config_set(ctx, &cfg);
    return false;
  }
  cfg = next;
  return true;
}

}  // namespace halvit
