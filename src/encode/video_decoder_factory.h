#pragma once
// The video decoders this build has, for checking what the encoders make:
// the WebRTC library's libvpx decoders (VP8, VP9), H.264 of every profile
// through FFmpeg (h264_video_decoder.h) and AV1 through dav1d, which this
// library lacks. The supported formats are what a receiver offers: the
// library's own list (VP8, VP9, H.264) and AV1.
#include <memory>

namespace webrtc {
class VideoDecoder;
class VideoDecoderFactory;
}  // namespace webrtc

namespace halvit {

std::unique_ptr<webrtc::VideoDecoderFactory> makeVideoDecoderFactory();

// An AV1 decoder over dav1d. It delivers 8-bit pictures as I420 frames on
// the thread that calls Decode; other depths are dropped.
std::unique_ptr<webrtc::VideoDecoder> makeDav1dVideoDecoder();

}  // namespace halvit
