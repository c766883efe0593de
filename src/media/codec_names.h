#pragma once
// The names the probe shows for a file's codecs. Pure functions.
#include <string>

#include "os/media_reader.h"

namespace halvit {

struct VideoCodecName {
  std::string id;    // "h264", "hevc", ...; empty for codecs outside the table
  std::string name;  // display name; the library's name for an unlisted codec
};

VideoCodecName videoCodecName(const os::MediaStreamInfo& stream);
// The display name of an audio codec; the library's name for it when unlisted.
std::string audioCodecName(const os::MediaStreamInfo& stream);

}  // namespace halvit
