#pragma once
// The software encoders of this program, in preference order: VP8 and VP9
// from the WebRTC library (libvpx), AV1 from our own libaom encoder. There is
// no software H.264.
#include <memory>

namespace webrtc {
class VideoEncoderFactory;
}

namespace halvit {

std::unique_ptr<webrtc::VideoEncoderFactory> makeSoftwareEncoderFactory();

}  // namespace halvit
