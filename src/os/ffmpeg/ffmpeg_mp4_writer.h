#pragma once
// Mp4SinkWriter's side in the media module: FFmpeg's libx264 and AAC
// encoders and its mp4 muxer.
#include <memory>
#include <string>

#include "os/media_io.h"

namespace halvit::os {

HRESULT createFfmpegMp4Writer(const std::string& path, Mp4WriterSetup setup,
                              std::unique_ptr<Mp4WriterBackend>& out);

}  // namespace halvit::os
