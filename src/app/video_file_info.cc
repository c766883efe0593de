/*
 * Describes a probed file as JSON, builds its cache key, checks it against the wall's decoders and
 * names its re-encoded copy. The decoder check edits the probe in place: it adds issues and
 * warnings, then derives `passthrough` from the issue list. The functions keep no state between
 * calls, and only the cache key looks at the file system.
 */
#include "app/video_file_info.h"

#include <sys/stat.h>

#include <cstdint>

#include "diagnostics/page_text.h"

namespace halvit {

using json = nlohmann::json;

json videoFileProbeToJson(const VideoFileProbe& p) {
  // Stays null for a file without sound, so the page can tell that from a track with zero values.
  json audio = nullptr;
  if (p.hasAudio)
    audio = {{"codec", p.audioCodec},
             {"sampleRate", p.sampleRate},
             {"channels", p.channels},
             {"kbps", p.audioKbps},
             {"decodable", p.audioDecodable},
             {"track", p.audioTrack},
             {"tracks", p.audioTracks}};
  return {{"ok", p.ok},
          {"error", p.error},
          {"path", p.path},
          {"fileName", p.fileName},
          {"container", p.container},
          {"fileSizeBytes", p.fileSizeBytes},
          {"durationMs", p.durationMs},
          {"overallKbps", p.overallKbps},
          {"video",
           {{"codec", p.videoCodec},
            {"codecId", p.videoCodecId},
            {"profile", p.profile},
            {"level", p.level},
            {"width", p.width},
            {"height", p.height},
            {"fps", p.fps},
            {"kbps", p.videoKbps},
            {"interlaced", p.interlaced},
            {"bFrames", p.bFrames},
            {"keyframeIntervalSec", p.keyframeIntervalSec},
            {"keyframeAtLeast", p.keyframeAtLeast},
            {"rotation", p.rotation},
            {"mirrored", p.mirrored},
            {"decodable", p.videoDecodable},
            {"track", p.videoTrack},
            {"tracks", p.videoTracks}}},
          {"audio", std::move(audio)},
          {"passthrough", p.passthrough},
          {"issues", p.issues},
          {"warnings", p.warnings},
          {"poster", p.poster}};
}

std::string videoProbeCacheKey(const std::string& path) {
  std::int64_t size = 0;
  std::int64_t written = 0;
  struct stat info {};
  // When `stat` fails both figures stay 0 and the key is "<path>|0|0".
  if (::stat(path.c_str(), &info) == 0) {
    size = static_cast<std::int64_t>(info.st_size);
    // Widened to 64 bits before multiplying. For example, 2 s and 500 ns give 20000000 + 5 =
    // 20000005.
    written = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 10000000 +
              info.st_mtim.tv_nsec / 100;
  }
  return path + "|" + std::to_string(size) + "|" + std::to_string(written);
}

void checkAgainstWallDecoders(VideoFileProbe& probe, bool wallDecodeKnown,
                              const std::vector<WallDecoder>& decoders) {
  if (!probe.ok || !probe.passthrough || !wallDecodeKnown) return;
  const WallDecoder* found = nullptr;
  for (const WallDecoder& decoder : decoders)
    if (decoder.codec == probe.videoCodecId) found = &decoder;  // the last one counts
  if (!found) {
    probe.issues.push_back(
        fillPageText("This wall does not decode {codec}.", {{"codec", probe.videoCodec}}));
  } else {
    // A limit of 0 sets no bound. Each side is checked by itself: a 1080x1920 picture fails a
    // 1920x1080 decoder on its height.
    if ((found->maxWidth > 0 && found->maxWidth < probe.width) ||
        (found->maxHeight > 0 && found->maxHeight < probe.height))
      probe.issues.push_back(fillPageText("This wall decodes {codec} up to {width}x{height}.",
                                          {{"codec", probe.videoCodec},
                                           {"width", std::to_string(found->maxWidth)},
                                           {"height", std::to_string(found->maxHeight)}}));
    // A warning leaves `passthrough` alone, so the file can still be sent as is.
    if (!found->hardware)
      probe.warnings.push_back(fillPageText("This wall decodes {codec} on its CPU, not in hardware.",
                                            {{"codec", probe.videoCodec}}));
  }
  // Issues the probe brought along count too, not just those added above.
  probe.passthrough = probe.issues.empty();
  // A file this machine can decode stays ok, since it can still be encoded live.
  if (!probe.passthrough && !probe.videoDecodable) {
    probe.ok = false;
    probe.error = pageText("This file cannot be sent as is and this machine cannot decode it.");
  }
}

std::string transcodeOutputPath(const std::string& input, const std::string& codec) {
  const std::size_t slash = input.find_last_of("/\\");
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  std::string stem = input;
  // Looks through the whole path: in "/a.b/clip" the last dot is at 2, before the name at 5, so
  // nothing is cut.
  const std::size_t dot = input.find_last_of('.');
  // A dot in a folder name or leading the file name (".hidden") is no extension.
  if (dot != std::string::npos && dot > nameStart) stem = input.substr(0, dot);
  // "/v/clip.mov" gives "/v/clip.halvit-av1.mp4" for "av1" and "/v/clip.halvit.mp4" for any other
  // codec.
  return stem + (codec == "av1" ? ".halvit-av1.mp4" : ".halvit.mp4");
}

}  // namespace halvit
