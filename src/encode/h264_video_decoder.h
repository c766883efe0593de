#pragma once
// An H.264 decoder over FFmpeg's, which lives in the media module
// (os/media_io.h): FFmpeg is mapped only once such a decoder is configured.
// Pictures come out as I420 frames on the thread that calls Decode, with the
// image's RTP time and its last slice's QP.
#include <memory>

namespace webrtc {
class VideoDecoder;
}  // namespace webrtc

namespace halvit {

std::unique_ptr<webrtc::VideoDecoder> makeH264VideoDecoder();

}  // namespace halvit
