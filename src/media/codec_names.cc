#include "media/codec_names.h"

#include <cstring>

#include "media/video_file_text.h"

namespace halvit {
namespace {

struct Entry {
  const char* codec;  // the reader's codec name
  const char* id;
  const char* name;
};

constexpr Entry kVideo[] = {
    {"h264", "h264", "H.264"},
    {"hevc", "hevc", "HEVC (H.265)"},
    {"vp9", "vp9", "VP9"},
    {"vp8", "vp8", "VP8"},
    {"av1", "av1", "AV1"},
    {"mpeg4", "mpeg4", "MPEG-4 Part 2"},
    {"msmpeg4v3", "mpeg4", "MPEG-4 Part 2"},
    {"msmpeg4v2", "mpeg4", "MPEG-4 Part 2"},
    {"mpeg2video", "mpeg2", "MPEG-2"},
    {"mjpeg", "mjpeg", "Motion JPEG"},
    {"wmv1", "wmv", "Windows Media Video"},
    {"wmv2", "wmv", "Windows Media Video"},
    {"wmv3", "wmv", "Windows Media Video"},
    {"vc1", "wmv", "Windows Media Video"},
    {"h263", "h263", "H.263"},
    {"dvvideo", "dv", "DV"},
};

constexpr Entry kAudio[] = {
    {"aac", "", "AAC"},
    {"mp3", "", "MP3"},
    {"mp2", "", "MPEG audio"},
    {"mp1", "", "MPEG audio"},
    {"ac3", "", "Dolby Digital"},
    {"eac3", "", "Dolby Digital Plus"},
    {"opus", "", "Opus"},
    {"flac", "", "FLAC"},
    {"alac", "", "Apple Lossless"},
    {"wmav1", "", "Windows Media Audio"},
    {"wmav2", "", "Windows Media Audio"},
    {"wmapro", "", "Windows Media Audio"},
    {"wmalossless", "", "Windows Media Audio"},
};

const Entry* find(const Entry* begin, const Entry* end, const std::string& codec) {
  for (const Entry* e = begin; e != end; ++e) {
    if (codec == e->codec) return e;
  }
  return nullptr;
}

// Unlisted codecs show their container code; a container without codes
// (Matroska, MPEG-TS) leaves the decoder library's name.
std::string unlistedName(const os::MediaStreamInfo& stream) {
  return stream.codecTag != 0 ? fourccText(stream.codecTag) : stream.codec;
}

}  // namespace

VideoCodecName videoCodecName(const os::MediaStreamInfo& stream) {
  if (const Entry* e = find(std::begin(kVideo), std::end(kVideo), stream.codec)) {
    return {e->id, e->name};
  }
  return {"", unlistedName(stream)};
}

std::string audioCodecName(const os::MediaStreamInfo& stream) {
  if (const Entry* e = find(std::begin(kAudio), std::end(kAudio), stream.codec)) return e->name;
  if (stream.codec.rfind("pcm_f", 0) == 0) return "PCM (float)";
  if (stream.codec.rfind("pcm_", 0) == 0) return "PCM";
  return unlistedName(stream);
}

}  // namespace halvit
