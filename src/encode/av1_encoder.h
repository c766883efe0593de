#pragma once
// Our real-time AV1 encoder over libaom, behind the WebRTC library's encoder
// interface: screen-content tuning, CBR from SetRates, keyframes on request,
// one spatial and one temporal layer. Runs on the library's encoder queue.
#include <memory>

namespace webrtc {
class VideoEncoder;
}

namespace halvit {

std::unique_ptr<webrtc::VideoEncoder> createAv1Encoder();

}  // namespace halvit
