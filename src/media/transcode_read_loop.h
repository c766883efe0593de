#pragma once
// The read loop every transcode path shares: the input's selected streams
// read to their end, the frame rate thinned, pictures turned upright, times
// made relative to the first sample, progress reported and the cancel flag
// honoured. What happens to each sample is the path's. Runs on the
// transcode's thread.
#include <atomic>
#include <cstdint>
#include <functional>

#include "media/transcode_records.h"
#include "os/media_reader.h"

namespace halvit {

struct TranscodeSampleSink {
  // 16-bit PCM at the context's rate and channels; false ends the loop.
  std::function<bool(const os::MediaSample& audio, std::int64_t relativeHns)> audio;
  // A kept, upright NV12 picture of the context's size; false ends the loop.
  std::function<bool(const os::MediaSample& frame, std::int64_t relativeHns)> video;
};

// True at the end of every stream; false on cancel (`canceled` set) or
// failure (`error` set, or left to the sink that refused). `frames` counts
// the pictures handed to the sink.
bool readTranscodeSamples(TranscodeContext& context, const TranscodeProgress& progress,
                          const std::atomic<bool>* cancel, TranscodeResult& result,
                          const TranscodeSampleSink& sink, std::uint64_t& frames);

bool transcodeCanceled(const std::atomic<bool>* cancel);

}  // namespace halvit
