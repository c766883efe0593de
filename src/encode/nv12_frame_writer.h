#pragma once
// Any frame the library hands an encoder, as tightly packed NV12 of the
// encode size: NV12 copied or box-scaled, a GPU frame read back, anything
// else through I420.
#include <cstdint>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"

namespace halvit {

// Y at `destination` (stride `width`), UV after width x height bytes
// (stride `width` rounded up to even, (height + 1) / 2 rows). `scratch`
// holds a GPU read-back between calls. False when nothing was written.
bool writeNv12(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer, int width, int height,
               std::uint8_t* destination, std::vector<std::uint8_t>& scratch);

}  // namespace halvit
