#pragma once
// The hardware encoder maker the factory asks for H.264 and, where hardware
// exists, VP9 and AV1. It binds to the device the preference names (empty or
// "auto": any). Null when no hardware encoder can be made. The encoder opens
// its transform in InitEncode.
#include <memory>
#include <string>

namespace webrtc {
class SdpVideoFormat;
class VideoEncoder;
}  // namespace webrtc

namespace halvit {

class EncoderClock;
class EncoderSelection;

std::unique_ptr<webrtc::VideoEncoder> createMfVideoEncoder(
    const webrtc::SdpVideoFormat& format, const std::string& encoderPreference,
    std::shared_ptr<EncoderSelection> selection);

// The clock encoders made after this call pace their input by; null puts
// the steady clock back. Tests only.
void setMfEncoderClockForTesting(std::shared_ptr<EncoderClock> clock);

}  // namespace halvit
