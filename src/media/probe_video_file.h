#pragma once
// Inspects one video file and decides how it can be streamed: passthrough,
// live encode or unusable, with every reason and warning and a poster.
// Blocks the calling thread (the compressed-sample scan and a first-frame
// decode of at most 30 s); any number of calls may run at once.
#include <string>
#include <vector>

#include "media/video_file_probe.h"

namespace halvit {

class FirstFrameWorkers;

// Never throws for a bad file; every failure is reported in the record.
VideoFileProbe probeVideoFile(const std::string& path);
// The same with the first frame decoded by `workers` instead of the process's.
VideoFileProbe probeVideoFile(const std::string& path, FirstFrameWorkers& workers);

// The issues every codec shares: interlacing, the decode size limit (8192
// for AV1, 4096 otherwise), more than 60 fps and more than 70 Mbit/s.
void addVideoLimitIssues(const VideoFileProbe& probe, std::vector<std::string>& issues);

}  // namespace halvit
