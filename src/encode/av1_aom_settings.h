#pragma once
// The libaom settings of our real-time AV1 encoder, in one place so the
// encoder and anything that drives libaom directly for comparison agree.
// Includes libaom headers: include from .cc files only.
#include <aom/aom_encoder.h>

namespace halvit {

struct Av1StreamSettings {
  int width = 0;
  int height = 0;
  double framerate = 30.0;
  unsigned targetKbps = 0;
  int cores = 1;
  bool screenContent = true;
  // Frames the rate cannot carry are given up rather than sent late, as the
  // library's send streams ask of their encoders.
  bool frameDropping = false;
};

// Fills `cfg` for real-time, no-lookahead CBR at the stream's rate. The
// time base is the 90 kHz RTP clock. False when libaom has no defaults.
bool makeAv1EncoderConfig(const Av1StreamSettings& stream, aom_codec_enc_cfg_t& cfg);

// The per-stream controls (speed, content tuning, tools) set after init.
// False when libaom refuses one of them.
bool applyAv1EncoderControls(aom_codec_ctx_t* ctx, const Av1StreamSettings& stream);

// Codes on the threads and tiles of the stream's cores from the next frame
// on, without a keyframe; `cfg` is the configuration the encoder runs on.
// False when libaom refuses: `cfg` and the encoder are then as they were.
bool setAv1EncoderCores(aom_codec_ctx_t* ctx, aom_codec_enc_cfg_t& cfg,
                        const Av1StreamSettings& stream);

int av1SpeedFor(int width, int height);
int av1ThreadsFor(int width, int height, int cores);
// log2 of the tile columns, one per thread where the threads allow.
int av1TileColumnsFor(int threads);

}  // namespace halvit
