#pragma once
// What the UI is told about a video file, and the rules behind it as pure
// functions: the probe as JSON, the probe cache's key, the wall's decode
// check and where a re-encoded copy of a file lies.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/video_file_probe.h"
#include "wall/wall_api_records.h"

namespace halvit {

// The file information object of the "videoFileInfo" and "videoTranscode"
// events.
nlohmann::json videoFileProbeToJson(const VideoFileProbe& probe);

// "<path>|<size>|<last write>", the time in 100 ns units; what cannot be read
// is 0. A changed file gets a new key.
std::string videoProbeCacheKey(const std::string& path);

// Applies the wall's decoders to a probe that could be sent as is: a codec
// the wall lacks or a picture larger than it decodes becomes an issue (and
// ends passthrough), a decoder without hardware a warning. A file that then
// can neither be sent as is nor decoded here is no longer ok. Nothing
// changes unless the probe is ok and passthrough and the list is known.
void checkAgainstWallDecoders(VideoFileProbe& probe, bool wallDecodeKnown,
                              const std::vector<WallDecoder>& decoders);

// The re-encoded copy of `input` beside it: the name without its extension,
// then ".halvit-av1.mp4" for "av1", else ".halvit.mp4".
std::string transcodeOutputPath(const std::string& input, const std::string& codec);

}  // namespace halvit
