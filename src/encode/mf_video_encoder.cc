#include "encode/mf_video_encoder.h"

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "encode/encoder_selection.h"

namespace halvit {

// No hardware encoder pipeline is built yet, so nothing hardware is made;
// the factory then uses its software encoders (and none for H.264).
std::unique_ptr<webrtc::VideoEncoder> createMfVideoEncoder(const webrtc::SdpVideoFormat&,
                                                           const std::string&,
                                                           std::shared_ptr<EncoderSelection>) {
  return nullptr;
}

}  // namespace halvit
