#pragma once
// The options of the sources developers start in numbers: test patterns and
// copies of one video file, each copy a source of its own.
#include <string>

#include "media/video_file_probe.h"
#include "stream/source_options.h"

namespace halvit {

// Pattern `n` (0-based): labelled "Synth <n + 1>", without cursor or capture audio.
SourceOptions syntheticPatternOptions(int n, int width, int height, int fps,
                                      const std::string& codec, const std::string& audio);

// The label of a file's copies: its name without the last extension (a name
// whose only dot leads stays whole).
std::string videoFileBaseName(const std::string& fileName);

// Copy `n` (0-based) of `count` of the probed file: numbered labels from two
// copies on; the file's own codec when it goes to the wall as it is.
SourceOptions videoFileCopyOptions(const VideoFileProbe& probe, const std::string& path, int n,
                                   int count, const std::string& codec);

}  // namespace halvit
