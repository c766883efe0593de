#pragma once
// Re-encoding a video file the wall cannot take as it is into an MP4 file it
// can: H.264 High with AAC audio, tried on the GPU first and again on the CPU
// when the GPU attempt fails, or AV1 with AAC audio on the CPU. Every entry runs on the calling thread and
// returns when the transcode has ended; `progress` is called on that thread,
// `cancel` may be set from any thread.
#include <atomic>
#include <string>
#include <vector>

#include "media/transcode_records.h"

namespace halvit {

// `codec` "av1" (exactly) asks for AV1; any other text for H.264.
TranscodeResult transcodeVideoFile(const std::string& input, const std::string& output,
                                   const std::string& codec, const TranscodeProgress* progress,
                                   const std::atomic<bool>* cancel);

TranscodeResult transcodeWithOptions(const std::string& input, const std::string& output,
                                     const std::string& codec, const TranscodeProgress* progress,
                                     const std::atomic<bool>* cancel,
                                     const TranscodeOptions& options);

// One decode of `input` feeding every job; one result per job, in job order.
std::vector<TranscodeResult> transcodeH264(const std::string& input,
                                           const std::vector<TranscodeJob>& jobs,
                                           const TranscodeProgress* progress,
                                           const std::atomic<bool>* cancel);

// The decode limits of a set of jobs: the largest long side, or 0 as soon as
// one job has none; audio when any job wants it.
void combineTranscodeLimits(const std::vector<TranscodeJob>& jobs, int* maxLongSide, bool* audio);

}  // namespace halvit
