#pragma once
// H.264 formats as SDP describes them. Made here rather than with the
// library's own helpers: the object that holds those also holds its H.264
// decoder, which would link FFmpeg into every program that lists a format.
#include <string>
#include <vector>

#include "api/video_codecs/h264_profile_level_id.h"
#include "api/video_codecs/sdp_video_format.h"

namespace halvit {

webrtc::SdpVideoFormat h264Format(webrtc::H264Profile profile, webrtc::H264Level level,
                                  const std::string& packetizationMode);

// What a receiver that decodes H.264 offers: Baseline, Constrained Baseline,
// Main and Predictive High 4:4:4 at level 3.1, each in packetization modes 1 and 0.
std::vector<webrtc::SdpVideoFormat> h264DecoderFormats();

}  // namespace halvit
