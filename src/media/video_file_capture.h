#pragma once
// A video file streamed as a live source: played on a thread of its own at
// the file's pace, in an endless loop, handed on either decoded (NV12, for a
// live encode) or as the file's own access units (H.264 Annex B or AV1
// temporal units, for passthrough). Its sound comes from createAudioSource on
// the same PlaybackClock.
#include <chrono>
#include <memory>
#include <string>

#include "capture/capture.h"

namespace halvit {

// How long start waits for the file to open, and how long stop waits for a
// playback or preview thread stuck in a read or decoder before leaving it to
// end on its own.
struct VideoFileCaptureLimits {
  std::chrono::milliseconds openWait = std::chrono::seconds(15);
  std::chrono::milliseconds stopWait = std::chrono::seconds(5);
};

// A capture of `path`, not yet started: `passthroughCodec` "h264" or "av1"
// passes that codec's access units through, empty decodes for a live encode.
// Opens nothing; failures show at start (startFailure: 2 the file cannot be
// opened, 4 no video that plays this way). With `startWhenSent`, a file
// passed through waits to play until its stream can take it: its first
// unit is offered, marked to be told when it has gone out
// (EncodedAccessUnit::sent), until it has, and the file plays from there.
std::unique_ptr<ICapture> openVideoFileCapture(std::string path, std::string passthroughCodec,
                                               VideoFileCaptureLimits limits = {},
                                               bool startWhenSent = false);

}  // namespace halvit
