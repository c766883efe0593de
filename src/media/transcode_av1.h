#pragma once
// The AV1 transcode run: the input's pictures through our AV1 encoder into
// our own MP4 writer, the audio through the AAC encoder into a side file
// next to the output, copied into the same MP4 once the video is complete.
// Runs on the calling thread; putting the partial file in place or deleting
// it is the caller's.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "media/mp4_writer.h"
#include "media/transcode_records.h"
#include "os/mp4_sink_writer.h"

namespace halvit {

// True when the file at `context.partialPath` is complete. False with
// `result.error` set, except on cancel (`canceled`) or when no frame was
// written. `framesWritten` counts the video samples in the file.
bool transcodeToAv1(TranscodeContext& context, const TranscodeProgress& progress,
                    const std::atomic<bool>* cancel, TranscodeResult& result,
                    std::uint64_t& framesWritten);

// The AAC side file's writer; null (audio left out, with the note) when the
// encoder refuses the context's audio.
std::unique_ptr<os::Mp4SinkWriter> openAacSideWriter(TranscodeContext& context,
                                                     const std::string& sidePath,
                                                     TranscodeResult& result, int* audioStream);

// Moves the AAC samples of a finished side file into `writer`'s audio track.
bool copyAacIntoMp4(Mp4Writer& writer, const std::string& sidePath);

}  // namespace halvit
