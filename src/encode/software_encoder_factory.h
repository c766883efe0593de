#pragma once
// The software encoders of this program, in preference order: VP8 and VP9
// from the WebRTC library (libvpx), AV1 from our own libaom encoder. H.264 is
// not offered in software; the library's OpenH264 encoder stands in where
// H.264 must be encoded and no hardware encoder can (cards on a passed
// through H.264 file).
#include <memory>

#include "encode/core_budget.h"

namespace webrtc {
class SdpVideoFormat;
class VideoEncoder;
class VideoEncoderFactory;
}

namespace halvit {

std::unique_ptr<webrtc::VideoEncoderFactory> makeSoftwareEncoderFactory();

// The library's OpenH264 encoder for an H.264 format; null for any other.
std::unique_ptr<webrtc::VideoEncoder> createSoftwareH264Encoder(const webrtc::SdpVideoFormat& format);

// The library's VP9 encoder for a VP9 format (null for any other), never
// coding finer than libvpx quantizer `finestQuantizer` (0-63), with the
// switch that narrows it to one core and back in place.
SwitchableEncoder createSoftwareVp9Encoder(const webrtc::SdpVideoFormat& format,
                                           int finestQuantizer);

}  // namespace halvit
