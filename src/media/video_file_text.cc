/*
 * Turns paths, error codes, figures and damage reports about video files into words for people.
 * The functions keep no state: each builds its string from its arguments and a constant table, so
 * they can be called in any order. Small formatters (fixed decimals, seconds, hexadecimal codes)
 * feed the longer sentences, whose named places such as {at} or {count} are filled by
 * fillPageText. Times come in as microseconds and are shown as seconds with two decimals. A name
 * in a text and the name in its argument list must stay the same.
 */
#include "media/video_file_text.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "diagnostics/page_text.h"
#include "os/media_reader.h"
#include "os/mp4_sink_writer.h"

namespace halvit {

std::string fileBaseName(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Works on the base name, so a dot in a folder is not taken for the extension: "/a.b/clip" gives
// an empty text, "/a.b/clip.mp4" gives "MP4".
std::string fileExtension(const std::string& path) {
  const std::string name = fileBaseName(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 >= name.size()) return {};
  std::string ext = name.substr(dot + 1);
  // toupper takes only values of unsigned char or EOF. Bytes of a UTF-8 name can be negative as
  // char, hence the cast.
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

namespace {

struct ContainerFamily {
  const char* demuxer;                   // the library's name for its demuxer
  const char* name;                      // what the family is called
  std::initializer_list<const char*> extensions;  // its members' extensions
};

// `demuxer` is compared with the whole format text, so the comma lists must match the library's
// spelling exactly. The extensions are in upper case because fileExtension returns them so.
const ContainerFamily kContainers[] = {
    {"mov,mp4,m4a,3gp,3g2,mj2", "MP4", {"MP4", "M4V", "M4A", "MOV", "QT", "3GP", "3G2", "MJ2"}},
    {"matroska,webm", "MKV", {"MKV", "MKA", "MK3D", "WEBM"}},
    {"mpegts", "TS", {"TS", "MTS", "M2TS", "M2T"}},
    {"mpeg", "MPG", {"MPG", "MPEG", "VOB", "M2P", "MPE"}},
    {"mpegvideo", "MPV", {"M1V", "M2V", "MPV"}},
    {"asf", "ASF", {"ASF", "WMV", "WMA"}},
    {"ogg", "OGG", {"OGG", "OGV", "OGA"}},
    {"h264", "H264", {"H264", "264", "AVC"}},
    {"hevc", "HEVC", {"HEVC", "H265", "265"}},
};

}  // namespace

// The content decides the family and the extension only picks a name inside it: "matroska,webm"
// read from a .webm file gives WEBM, and from a file wrongly called .mp4 it gives MKV. An empty
// format gives an empty name.
std::string containerName(const std::string& path, const std::string& format) {
  if (format.empty()) return {};
  const std::string ext = fileExtension(path);
  for (const ContainerFamily& family : kContainers) {
    if (format != family.demuxer) continue;
    for (const char* member : family.extensions)
      if (ext == member) return ext;
    return family.name;
  }
  // One demuxer, one container (AVI, IVF, FLV): its own name.
  std::string name = format.substr(0, format.find(','));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string hresultText(os::HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// The codes are compared as unsigned 32-bit values, so the sign of HRESULT plays no part in the
// match. Codes that share a meaning share a case; a code without words falls through to its number
// alone.
std::string mediaErrorText(os::HRESULT hr) {
  const char* words = nullptr;
  switch (static_cast<std::uint32_t>(hr)) {
    case static_cast<std::uint32_t>(os::E_ACCESSDENIED): words = "permission denied"; break;
    case static_cast<std::uint32_t>(os::HRESULT_FILE_NOT_FOUND): words = "file not found"; break;
    case static_cast<std::uint32_t>(os::hresultFromWin32(3)): words = "folder not found"; break;
    case static_cast<std::uint32_t>(os::hresultFromWin32(os::ERROR_WRITE_PROTECT_CODE)):
      words = "the disk or folder is read-only";
      break;
    case static_cast<std::uint32_t>(os::hresultFromWin32(os::ERROR_DISK_FULL_CODE)):
      words = "the disk is full";
      break;
    case static_cast<std::uint32_t>(os::E_OUTOFMEMORY): words = "out of memory"; break;
    case static_cast<std::uint32_t>(os::MF_E_UNSUPPORTED_BYTESTREAM_TYPE):
    case static_cast<std::uint32_t>(os::MF_E_INVALID_FILE_FORMAT):
      words = "not a media format FFmpeg reads";
      break;
    case static_cast<std::uint32_t>(os::MF_E_TOPO_CODEC_NOT_FOUND):
      words = "no decoder or encoder for it";
      break;
    case static_cast<std::uint32_t>(os::MF_E_INVALIDREQUEST): words = "damaged data"; break;
    case static_cast<std::uint32_t>(os::MF_E_TOO_MANY_STREAMS):
      words = "more tracks than the media library reads";
      break;
    case static_cast<std::uint32_t>(os::MF_E_OPERATION_CANCELLED): words = "canceled"; break;
    default: break;
  }
  return words ? std::string(words) + ", " + hresultText(hr) : hresultText(hr);
}

std::string formatFixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Adds decimals until the text, read back as a number, falls on the value's side of the limit.
// 5.00001 against 5 with one decimal passes 5.0, 5.00, 5.000 and 5.0000, and stops at 5.00001. A
// value equal to the limit counts as not above it.
std::string formatAgainst(double value, double limit, int decimals) {
  const bool above = value > limit;
  std::string text = formatFixed(value, decimals);
  // A double has at most 17 significant digits: past them more decimals
  // tell nothing, and the figure is shown as it is held.
  while ((std::strtod(text.c_str(), nullptr) > limit) != above && decimals < 17)
    text = formatFixed(value, ++decimals);
  // Seventeen decimals can still be too few for a tiny value: 1e-20 against 0 reads as zero in all
  // of them. Such a value is then written with 17 significant digits, in exponent form.
  if ((std::strtod(text.c_str(), nullptr) > limit) == above) return text;
  char exact[40];
  std::snprintf(exact, sizeof exact, "%.17g", value);
  return exact;
}

std::string formatFps(double fps) {
  const double whole = std::round(fps);
  // 59.998 is 0.002 from 60 and reads "60"; 29.97 is 0.03 from 30 and keeps its decimals.
  if (std::fabs(fps - whole) < 0.005) return formatFixed(whole, 0);
  return formatFixed(fps, 2);
}

std::string notAVideoFileText(bool folder) {
  return folder ? pageText("This is a folder, not a video file.")
                : pageText("This is not a regular file (a pipe or a device), so it cannot be read "
                           "as a video file.");
}

std::string emptyFileText() { return pageText("The file is empty (0 bytes)."); }

std::string damagedTrackText(const std::string& codec) {
  return fillPageText(
      "No picture could be decoded from the video track: its {codec} data looks damaged or "
      "incomplete.",
      {{"codec", codec}});
}

namespace {

std::string secondsText(std::int64_t us) { return formatFixed(static_cast<double>(us) / 1e6, 2); }

}  // namespace

// Gives at most three texts, in this order: data that could not be read (picture or else sound),
// pictures that decode with damage, and an early end. A file can have all three.
std::vector<std::string> damageTexts(const os::MediaDamage& damage, double fps) {
  std::vector<std::string> texts;
  const os::TrackDamage& video = damage.video;
  // Length of one frame, 40000 us at 25 fps. It is 0 when the rate is unknown, and divisions by it
  // below must check for that.
  const std::int64_t frameUs = fps > 0 ? static_cast<std::int64_t>(1e6 / fps) : 0;
  // Reads that failed where the picture's times show no stretch (a file
  // whose units give no lengths) are counted as frames of the picture.
  const bool pictureSkips =
      video.skippedUnits > 0 || (damage.failedReads > 0 && video.read && !damage.audio.any());
  if (pictureSkips) {
    // The damage starts at the earlier of the first skipped stretch and the first failed read. A
    // negative time means that none was noted, so it must not win the comparison.
    std::int64_t at = video.firstSkipUs;
    if (damage.firstFailureUs >= 0 && (at < 0 || damage.firstFailureUs < at))
      at = damage.firstFailureUs;
    // Without skipped units the failed reads stand in for frames, and their time is worked out
    // from the rate: 3 failed reads at 25 fps are 3 x 40000 us, shown as 0.12 s.
    const std::int64_t count = video.skippedUnits > 0 ? video.skippedUnits : damage.failedReads;
    const std::int64_t us = video.skippedUnits > 0 ? video.skippedUs : count * frameUs;
    texts.push_back(fillPageText(
        "The file is damaged from {at} s: {count} frame(s) of its picture ({seconds} s) could not "
        "be read and were left out.",
        {{"at", secondsText(at)}, {"count", std::to_string(count)}, {"seconds", secondsText(us)}}));
  } else if (damage.audio.skippedUs > 0 || damage.failedReads > 0) {
    std::int64_t at = damage.audio.firstSkipUs;
    if (damage.firstFailureUs >= 0 && (at < 0 || damage.firstFailureUs < at))
      at = damage.firstFailureUs;
    texts.push_back(fillPageText(
        "The file is damaged from {at} s: {seconds} s of its sound could not be read and was left "
        "out.",
        {{"at", secondsText(at)}, {"seconds", secondsText(damage.audio.skippedUs)}}));
  }
  if (video.patchedUnits > 0) {
    texts.push_back(fillPageText(
        "The file is damaged from {at} s: {count} frame(s) of its picture hold damaged data and "
        "play as far as they decode.",
        {{"at", secondsText(video.firstPatchedUs)},
         {"count", std::to_string(video.patchedUnits)}}));
  }
  // An early end of the picture is told before one of the sound, and only one of them is told. A
  // negative `stoppedUs` means the track did not stop early.
  const os::TrackDamage& stopped = video.stoppedUs >= 0 ? video : damage.audio;
  if (stopped.stoppedUs >= 0) {
    // The address comparison tells which track was chosen. The picture has its own count of
    // missing units; for the sound the gap is turned into frames, so 2 s at 25 fps are 2000000 /
    // 40000 = 50, or 0 without a rate.
    texts.push_back(fillPageText(
        "The file ends early, at {at} s of the {length} s it gives: the last {seconds} s "
        "({count} frame(s)) are missing.",
        {{"at", secondsText(stopped.stoppedUs)},
         {"length", secondsText(stopped.declaredEndUs)},
         {"seconds", secondsText(stopped.declaredEndUs - stopped.stoppedUs)},
         {"count", std::to_string(&stopped == &video ? video.missingUnits
                                                      : frameUs > 0 ? (stopped.declaredEndUs -
                                                                       stopped.stoppedUs) /
                                                                          frameUs
                                                                    : 0)}}));
  }
  return texts;
}

std::string sizeChangeText(const PictureSizeChanges::Change& change, double atSeconds,
                           int frameWidth, int frameHeight) {
  // Both sentences use the same named places, except that each has its own ending, so one argument
  // list fills either.
  const char* text =
      change.fills
          ? pageText("The picture changes size at {at} s, from {width}x{height} to "
                     "{newWidth}x{newHeight}: it fills the {frameWidth}x{frameHeight} frame.")
          : pageText("The picture changes size at {at} s, from {width}x{height} to "
                     "{newWidth}x{newHeight}: it keeps its shape in the "
                     "{frameWidth}x{frameHeight} frame, with black around it.");
  return fillPageText(
      text,
      {{"at", formatFixed(atSeconds, 2)},
       {"width", std::to_string(change.fromWidth)},
       {"height", std::to_string(change.fromHeight)},
       {"newWidth", std::to_string(change.toWidth)},
       {"newHeight", std::to_string(change.toHeight)},
       {"frameWidth", std::to_string(frameWidth)},
       {"frameHeight", std::to_string(frameHeight)}});
}

// The figure comes from the reader's own constant, so the text follows when that limit changes.
std::string tooManyTracksText() {
  return fillPageText(
      "The file has more than {limit} tracks, more than the media library (FFmpeg) reads from one "
      "file.",
      {{"limit", std::to_string(os::kMaxFileStreams)}});
}

std::string fourccText(std::uint32_t code) {
  std::string text(4, '?');
  for (int i = 0; i < 4; ++i) {
    const unsigned byte = (code >> (8 * i)) & 0xFF;
    if (byte >= 0x20 && byte <= 0x7E) text[i] = static_cast<char>(byte);
  }
  return text;
}

}  // namespace halvit
