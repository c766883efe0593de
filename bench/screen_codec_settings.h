// One screen-share encoder stream as the library's send path sets it up:
// one layer, no frame dropping, so every picture given is coded.
#pragma once

#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"

namespace halvit::bench {

// Fills the fields shared by all codecs first, then the VP8 or VP9 part; another type returns with
// the shared fields alone. Start and maximum rate are both kbps, so the encoder begins at its
// ceiling. The floor is fixed at 30, so kbps must not be lower.
inline webrtc::VideoCodec screenCodecSettings(webrtc::VideoCodecType type, int width, int height,
                                               int fps, unsigned kbps) {
  webrtc::VideoCodec codec;
  codec.codecType = type;
  codec.width = width;
  codec.height = height;
  codec.startBitrate = kbps;
  codec.maxBitrate = kbps;
  codec.minBitrate = 30;
  codec.maxFramerate = fps;
  codec.qpMax = 56;
  codec.numberOfSimulcastStreams = 1;
  codec.mode = webrtc::VideoCodecMode::kScreensharing;
  codec.SetFrameDropEnabled(false);
  // The reset clears the whole entry, so it has to come before the fields below.
  codec.simulcastStream[0] = {};
  codec.simulcastStream[0].width = width;
  codec.simulcastStream[0].height = height;
  codec.simulcastStream[0].maxFramerate = fps;
  codec.simulcastStream[0].numberOfTemporalLayers = 1;
  codec.simulcastStream[0].maxBitrate = kbps;
  codec.simulcastStream[0].targetBitrate = kbps;
  codec.simulcastStream[0].minBitrate = 30;
  codec.simulcastStream[0].active = true;
  // The accessor must match codecType, and the defaults replace the whole struct, so they are
  // assigned before the overrides.
  if (type == webrtc::kVideoCodecVP8) {
    *codec.VP8() = webrtc::VideoEncoder::GetDefaultVp8Settings();
    codec.VP8()->numberOfTemporalLayers = 1;
    codec.VP8()->denoisingOn = false;
  } else if (type == webrtc::kVideoCodecVP9) {
    *codec.VP9() = webrtc::VideoEncoder::GetDefaultVp9Settings();
    codec.VP9()->numberOfSpatialLayers = 1;
    codec.VP9()->numberOfTemporalLayers = 1;
    codec.VP9()->denoisingOn = false;
    // The one spatial layer carries the full picture and the whole rate, so its values equal those
    // of stream 0.
    codec.spatialLayers[0] = {};
    codec.spatialLayers[0].width = width;
    codec.spatialLayers[0].height = height;
    codec.spatialLayers[0].maxFramerate = fps;
    codec.spatialLayers[0].numberOfTemporalLayers = 1;
    codec.spatialLayers[0].maxBitrate = kbps;
    codec.spatialLayers[0].targetBitrate = kbps;
    codec.spatialLayers[0].minBitrate = 30;
    codec.spatialLayers[0].active = true;
  }
  return codec;
}

}  // namespace halvit::bench
