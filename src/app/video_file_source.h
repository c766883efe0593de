#pragma once
// How a video file is streamed as a source: sent as is when its probe, with
// the wall's decoders applied, allows it, otherwise decoded here and encoded
// live.
#include <string>

#include "media/video_file_probe.h"
#include "stream/source_options.h"

namespace halvit {

// The options of copy `copy` (0-based) of `count` copies of the probed file.
// Sent as is, the file keeps its own codec; encoded live, it takes `codec`
// (empty: the wall's default). The label is the file name without its
// extension, numbered from 1 when there are several copies.
SourceOptions videoFileSourceOptions(const VideoFileProbe& probe, int copy, int count,
                                     const std::string& codec);

}  // namespace halvit
