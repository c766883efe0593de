/*
 * Turns the reader's codec name into what is shown for it by looking it up in fixed tables, one
 * for video and one for audio. A codec missing from its table falls through to a shared fallback,
 * which tries the stream's other descriptions in turn. Nothing here keeps state between calls.
 */
#include "media/codec_names.h"

#include <cstring>
#include <utility>

#include "media/video_file_text.h"

namespace halvit {
namespace {

struct Entry {
  const char* codec;  // the reader's codec name
  // Several codecs can share one id, as wmv1 and vc1 do; the audio rows leave it empty because
  // only their name is read.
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
    {"mpeg1video", "mpeg1", "MPEG-1 Video"},
    {"prores", "prores", "ProRes"},
    {"png", "png", "PNG"},
    {"gif", "gif", "GIF"},
    {"theora", "theora", "Theora"},
    // Its library's long name is a nickname ("FFmpeg video codec #1").
    {"ffv1", "ffv1", "FFV1"},
};

// ProRes says its flavour in its four-character code.
constexpr std::pair<const char*, const char*> kProRes[] = {
    {"apco", "ProRes 422 Proxy"}, {"apcs", "ProRes 422 LT"}, {"apcn", "ProRes 422"},
    {"apch", "ProRes 422 HQ"},    {"ap4h", "ProRes 4444"},   {"ap4x", "ProRes 4444 XQ"},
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
    {"vorbis", "", "Vorbis"},
};

// Matches the whole name, case included; a null result is what sends the callers on to their
// fallbacks.
const Entry* find(const Entry* begin, const Entry* end, const std::string& codec) {
  for (const Entry* e = begin; e != end; ++e) {
    if (codec == e->codec) return e;
  }
  return nullptr;
}

// Unlisted codecs show the library's name for them; a codec it does not
// know shows its container code or id, else that it is not known.
std::string unlistedName(const os::MediaStreamInfo& stream) {
  if (!stream.codecLongName.empty()) return stream.codecLongName;
  if (stream.codecTag != 0) return fourccText(stream.codecTag);
  return stream.codec.empty() ? "unknown" : stream.codec;
}

}  // namespace

VideoCodecName videoCodecName(const os::MediaStreamInfo& stream) {
  if (const Entry* e = find(std::begin(kVideo), std::end(kVideo), stream.codec)) {
    // The four-character code only refines the name: a tag of 0, or one that is not in kProRes,
    // gets plain "ProRes" below, and the id stays "prores" either way.
    if (stream.codec == "prores" && stream.codecTag != 0) {
      const std::string tag = fourccText(stream.codecTag);
      for (const auto& [code, name] : kProRes)
        if (tag == code) return {e->id, name};
    }
    return {e->id, e->name};
  }
  return {"", unlistedName(stream)};
}

std::string audioCodecName(const os::MediaStreamInfo& stream) {
  if (const Entry* e = find(std::begin(kAudio), std::end(kAudio), stream.codec)) return e->name;
  // The narrower prefix has to be tested first: "pcm_f32le" also begins with "pcm_" and would
  // otherwise show as plain PCM, while "pcm_s16le" passes on to the second test.
  if (stream.codec.rfind("pcm_f", 0) == 0) return "PCM (float)";
  if (stream.codec.rfind("pcm_", 0) == 0) return "PCM";
  return unlistedName(stream);
}

}  // namespace halvit
