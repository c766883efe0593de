#pragma once
// Inspects one video file and decides how it can be streamed: passthrough,
// live encode or unusable, with every reason and warning and a poster.
// Blocks the calling thread (the compressed-sample scan and a first-frame
// decode of at most 30 s); any number of calls may run at once.
#include <string>

#include "media/video_file_probe.h"

namespace halvit {

class FirstFrameWorkers;

// Never throws for a bad file; every failure is reported in the record.
VideoFileProbe probeVideoFile(const std::string& path);
// The same with the first frame decoded by `workers` instead of the process's.
VideoFileProbe probeVideoFile(const std::string& path, FirstFrameWorkers& workers);

}  // namespace halvit
