#pragma once
// Opening video files for the readers of this folder: the once-per-process
// start of the media library and the file's duration in 100-ns units.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "os/media_reader.h"

namespace halvit {

// Starts the media library once per process; later calls return at once.
// A library that does not load is logged, once, with the loader's reason;
// opening and writing files then fail with MF_E_TOPO_CODEC_NOT_FOUND.
void ensureMediaFoundation();

// Opens `path` (UTF-8). `interrupt`, when set, is asked while the reader
// waits on the file and abandons the wait when it answers true.
os::HRESULT openSourceReader(const std::string& path, std::unique_ptr<os::MediaReader>& reader,
                             std::function<bool()> interrupt = {});

// Why a video file could not be opened (an `openSourceReader` failure, or
// the system's when the file itself could not be reached), in the words
// every reader of files says it with (probe, playback, transcode): denied
// permission, a file not there, a media library that did not load (the
// program's fault, never the file's), else the file's own damage.
std::string openFailureText(os::HRESULT hr);

// Whether `path` holds an animated WebP picture, as its extended header
// says: FFmpeg's WebP decoder here decodes still pictures only, so such a
// file reads and gives no picture, through no damage of its own.
bool animatedWebp(const std::string& path);
// Why an animated WebP cannot be used here, as the probe and the transcode say it.
std::string animatedWebpText();

// The file's duration in 100-ns units; 0 when the container gives none.
std::int64_t mediaDurationHns(const os::MediaReader& reader);

// How long the chosen tracks (stream indices; -1 for none) play, from the
// file's start to the end of the last of them, in 100-ns units: where each
// says where it ends, the last end, even past the file's own duration (which
// a muxer can write short: an MP4's movie header, a Matroska segment's);
// else the file's own duration, which covers every track (a subtitle that
// runs on past the picture, a track not played). 0 when nothing is known.
// A playing file's pass is not taken from here but from where its tracks
// run out (PlaybackClock).
std::int64_t tracksLengthHns(const os::MediaReader& reader, std::initializer_list<int> tracks);

}  // namespace halvit
