#pragma once
// The names the probe shows for a file's codecs. Pure functions.
#include <string>

#include "os/media_reader.h"

namespace halvit {

struct VideoCodecName {
  std::string id;    // "h264", "hevc", ...; empty for codecs outside the table
  std::string name;  // display name; the stream's four-character code when unlisted
};

VideoCodecName videoCodecName(const os::MediaStreamInfo& stream);
// The display name of an audio codec; its four-character code when unlisted.
std::string audioCodecName(const os::MediaStreamInfo& stream);

}  // namespace halvit
