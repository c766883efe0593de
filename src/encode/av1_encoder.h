#pragma once
// Our real-time AV1 encoder over libaom, behind the WebRTC library's encoder
// interface: screen-content tuning, CBR from SetRates, keyframes on request,
// one spatial and one temporal layer. Runs on the library's encoder queue.
#include <memory>

#include "encode/core_budget.h"

namespace webrtc {
class VideoEncoder;
}

namespace halvit {

std::unique_ptr<webrtc::VideoEncoder> createAv1Encoder();
// The same, with the switch that narrows it to one core and back in place.
SwitchableEncoder createSwitchableAv1Encoder();

}  // namespace halvit
