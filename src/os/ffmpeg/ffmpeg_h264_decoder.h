#pragma once
// The H.264 decoder in the media module: FFmpeg's.
#include <memory>

#include "os/media_io.h"

namespace halvit::os {

HRESULT makeFfmpegH264Decoder(std::unique_ptr<H264DecoderBackend>& out);

}  // namespace halvit::os
