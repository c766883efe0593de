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

// The file's duration in 100-ns units; 0 when the container gives none.
std::int64_t mediaDurationHns(const os::MediaReader& reader);

// How long the chosen tracks (stream indices; -1 for none) play, from the
// file's start to the end of the last of them, in 100-ns units. The file's
// own duration covers every track, a subtitle that runs on past the picture
// or a track not played included: it is taken only when a chosen track does
// not say where it ends, and bounds what they say. 0 when nothing is known.
std::int64_t tracksDurationHns(const os::MediaReader& reader, std::initializer_list<int> tracks);

// How long the chosen tracks say they play: as `tracksDurationHns`, except
// that where each says where it ends, the last end counts even past the
// file's own duration, which a muxer can write short (an MP4's movie header,
// a Matroska segment's). For what is told of a file; a loop's length keeps
// the bound, as a track can also claim more than it holds.
std::int64_t tracksLengthHns(const os::MediaReader& reader, std::initializer_list<int> tracks);

}  // namespace halvit
