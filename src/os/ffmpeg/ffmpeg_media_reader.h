#pragma once
// MediaReader's side in the media module: FFmpeg's demuxers, decoders,
// scaler and resampler.
#include <memory>
#include <string>

#include "os/media_io.h"

namespace halvit::os {

// Silences FFmpeg's own console output; once per process, any thread.
void initFfmpegLibrary();

HRESULT openFfmpegMediaReader(const std::string& path, MediaReaderOptions options,
                              std::unique_ptr<MediaReaderBackend>& out);

}  // namespace halvit::os
