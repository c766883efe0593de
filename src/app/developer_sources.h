#pragma once
// The options of the test patterns developers start in numbers (copies of a
// video file take theirs from video_file_source.h).
#include <string>

#include "stream/source_options.h"

namespace halvit {

// Pattern `n` (0-based): labelled "Synth <n + 1>", without cursor or capture audio.
SourceOptions syntheticPatternOptions(int n, int width, int height, int fps,
                                      const std::string& codec, const std::string& audio);

}  // namespace halvit
