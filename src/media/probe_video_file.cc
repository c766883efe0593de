#include "media/probe_video_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/image_encoding.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "diagnostics/process_services.h"
#include "media/av1_passthrough_check.h"
#include "media/bgra_frames.h"
#include "media/bitstream_scan.h"
#include "media/file_figures.h"
#include "media/codec_names.h"
#include "media/damaged_units.h"
#include "media/first_frame_decode.h"
#include "media/h264_passthrough_check.h"
#include "media/source_reader.h"
#include "media/video_file_text.h"
#include "os/picture_geometry.h"

namespace halvit {
namespace {

constexpr std::chrono::milliseconds kFirstFrameLimit{30000};
constexpr int kPosterSide = 480;
constexpr int kPosterQuality = 80;
constexpr int kMaxPassthroughKbps = 70000;

std::string audioText(const VideoFileProbe& probe) {
  return probe.hasAudio ? probe.audioCodec : "none";
}

}  // namespace

void addVideoLimitIssues(const VideoFileProbe& probe, std::vector<std::string>& issues) {
  if (probe.interlaced) issues.push_back(pageText("Interlaced video."));
  const bool av1 = probe.videoCodecId == "av1";
  const int limit = av1 ? 8192 : 4096;
  // What the wall decodes of the file's own data: a codec it is never sent
  // as is has its own issue, and a live encode fits the picture to the
  // encoder it meets.
  const bool passedAsIs = av1 || probe.videoCodecId == "h264";
  if (passedAsIs && (probe.width > limit || probe.height > limit)) {
    issues.push_back(fillPageText("{width}x{height} is larger than the {limit}-pixel {codec} decode limit.",
                                  {{"width", std::to_string(probe.width)},
                                   {"height", std::to_string(probe.height)},
                                   {"limit", std::to_string(limit)},
                                   {"codec", av1 ? "AV1" : "H.264"}}));
  }
  if (probe.fps > 60.5) {
    issues.push_back(
        fillPageText("{fps} fps - sources are limited to 60 fps.", {{"fps", formatFps(probe.fps)}}));
  }
  if (probe.videoKbps > kMaxPassthroughKbps) {
    const std::string mbps =
        formatAgainst(probe.videoKbps / 1000.0, kMaxPassthroughKbps / 1000.0, 1);
    issues.push_back(fillPageText("{mbps} Mbps - at most 70 Mbps can be sent without re-encoding.",
                                  {{"mbps", mbps}}));
  }
}

namespace {

// Matroska and WebM give no audio bit rate: it is measured over the first
// few seconds of the track's packets, on a reader of its own (the codec
// checks read from the start). 0 when it cannot be.
int measureAudioKbps(const std::string& path, int stream) {
  constexpr std::int64_t kSpanUs = 5000000;
  constexpr int kMaxSamples = 1000;
  std::unique_ptr<os::MediaReader> opened;
  if (os::failed(openSourceReader(path, opened))) return 0;
  os::MediaReader& reader = *opened;
  if (os::failed(reader.selectCompressed(stream, false))) return 0;
  os::MediaSample sample;
  std::int64_t firstUs = 0;
  std::int64_t endUs = 0;
  double bytes = 0;
  for (int n = 0, reads = 0; n < kMaxSamples && reads < 4 * kMaxSamples; ++reads) {
    const os::ReadStatus status = reader.read(sample);
    if (status == os::ReadStatus::noSample) continue;
    if (status != os::ReadStatus::sample) break;
    if (n++ == 0) firstUs = sample.timeUs;
    bytes += static_cast<double>(sample.data.size());
    endUs = std::max(endUs, saturatingSub(sample.timeUs, -sample.durationUs));
    if (saturatingSub(endUs, firstUs) >= kSpanUs) break;
  }
  const std::int64_t spanUs = saturatingSub(endUs, firstUs);
  return spanUs > 0 ? kbpsFigure(bytes * 8 / (static_cast<double>(spanUs) / 1e6) / 1000) : 0;
}

// What decoding the sound over the span the picture's scan covers finds
// damaged or missing: sound that reads and does not decode shows only when
// decoded, on a reader of its own. Where its data stops early the
// picture's scan says it; nothing when the sound does not decode here.
os::MediaDamage scanSoundDamage(const std::string& path, int stream) {
  std::unique_ptr<os::MediaReader> reader;
  if (os::failed(openSourceReader(path, reader)) || os::failed(reader->selectAudio(stream)))
    return {};
  DamagedUnits damagedUnits;
  os::MediaSample sample;
  std::int64_t firstUs = INT64_MIN;
  for (int reads = 0; reads < 4 * kScanMaxSamples; ++reads) {
    const os::ReadStatus status = reader->read(sample);
    if (status == os::ReadStatus::failed && damagedUnits.skip(*reader)) continue;
    if (status == os::ReadStatus::failed || status == os::ReadStatus::endOfStream) break;
    if (status != os::ReadStatus::sample) continue;
    damagedUnits.read();
    if (firstUs == INT64_MIN) firstUs = sample.timeUs;
    if (microsecondsToHns(saturatingSub(sample.timeUs, firstUs)) >= kScanMaxSpanHns) break;
  }
  os::MediaDamage damage = reader->damage();
  damage.audio.stoppedUs = -1;
  return damage;
}

// Whether the video track has a picture that plays: an edit list can leave
// every sample out, and then no decoder is at fault. Unknown counts as yes.
bool videoTrackHasPictures(const std::string& path, int stream) {
  std::unique_ptr<os::MediaReader> reader;
  if (os::failed(openSourceReader(path, reader)) ||
      os::failed(reader->selectCompressed(stream, false)))
    return true;
  os::MediaSample sample;
  for (int reads = 0; reads < 100000; ++reads) {
    const os::ReadStatus status = reader->read(sample);
    if (status == os::ReadStatus::endOfStream) return false;
    if (status == os::ReadStatus::failed) return true;
    if (status == os::ReadStatus::sample && !sample.discard) return true;
  }
  return true;
}

// Where `stream` stands among the file's tracks of its kind, from 1, and
// how many there are.
void trackPosition(const os::MediaReader& reader, os::MediaKind kind, int stream, int* position,
                   int* count) {
  *position = 0;
  *count = 0;
  for (const os::MediaStreamInfo& s : reader.streams()) {
    if (s.kind != kind) continue;
    ++*count;
    if (s.index == stream) *position = *count;
  }
}

void makePoster(VideoFileProbe& probe, const std::vector<std::uint8_t>& frame, int width,
                int height) {
  int w = width;
  int h = height;
  const std::vector<std::uint8_t> small = scaleToFitNearest(frame, w, h, kPosterSide);
  if (small.empty()) return;
  probe.poster = encodeJpegBase64(small.data(), w, h, w * 4, kPosterSide, kPosterQuality);
}

}  // namespace

VideoFileProbe probeVideoFile(const std::string& path) {
  return probeVideoFile(path, FirstFrameWorkers::process());
}

VideoFileProbe probeVideoFile(const std::string& path, FirstFrameWorkers& workers) {
  VideoFileProbe probe;
  probe.path = path;
  probe.fileName = fileBaseName(path);
  const std::string quoted = "'" + probe.fileName + "'";

  ScopedComInit com;
  ensureMediaFoundation();

  struct stat st {};
  // Only regular files: opening a pipe or a device could wait for ever.
  const bool found = ::stat(path.c_str(), &st) == 0;
  if (!found || !S_ISREG(st.st_mode)) {
    probe.error = found ? notAVideoFileText(S_ISDIR(st.st_mode))
                        : openFailureText(errno == EACCES ? os::E_ACCESSDENIED
                                                          : os::HRESULT_FILE_NOT_FOUND);
    probe.reasonCode = "unreadable";
    return probe;
  }
  probe.fileSizeBytes = static_cast<std::int64_t>(st.st_size);
  if (probe.fileSizeBytes == 0) {
    probe.error = emptyFileText();
    probe.reasonCode = "unreadable";
    return probe;
  }

  std::unique_ptr<os::MediaReader> reader;
  const os::HRESULT hr = openSourceReader(path, reader);
  if (os::failed(hr)) {
    probe.error = openFailureText(hr);
    probe.reasonCode = "unreadable";
    logLine("warn", "video file probe: cannot open " + quoted + ": " + hresultText(hr));
    return probe;
  }

  // What was read, whatever the name says.
  probe.container = containerName(path, reader->formatName());

  // The tracks played: a subtitle running on past the picture adds nothing.
  const int audio = reader->defaultStream(os::MediaKind::audio);
  const int video = reader->defaultStream(os::MediaKind::video);
  // Their own lengths count past a container's that is shorter; the scan of
  // the pictures below can lengthen it further.
  const std::int64_t durationHns = tracksLengthHns(*reader, {video, audio});
  probe.durationMs = durationHns / 10000;
  const auto setOverallRate = [&probe] {
    if (probe.durationMs > 0)
      probe.overallKbps = kbpsFigure(static_cast<double>(probe.fileSizeBytes) * 8 /
                                     (static_cast<double>(probe.durationMs) / 1e3) / 1000);
  };
  setOverallRate();

  // A track marked to play that does not decode here gives way to one that
  // does: said as the machine's lack where no decoder here opens for it,
  // else as the track's own damage.
  std::vector<std::string> trackNotes;
  const auto sayReplaced = [&](os::MediaKind kind, int played, const char* noDecoder,
                               const char* damaged) {
    const int marked = reader->markedStream(kind);
    if (played < 0 || marked == played) return;
    const char* text = reader->canDecode(marked) ? damaged : noDecoder;
    int markedAt = 0, playedAt = 0, count = 0;
    trackPosition(*reader, kind, marked, &markedAt, &count);
    trackPosition(*reader, kind, played, &playedAt, &count);
    const os::MediaStreamInfo& info = reader->streams()[static_cast<std::size_t>(marked)];
    trackNotes.push_back(fillPageText(
        text, {{"track", std::to_string(markedAt)},
               {"tracks", std::to_string(count)},
               {"codec", kind == os::MediaKind::video ? videoCodecName(info).name
                                                      : audioCodecName(info)},
               {"played", std::to_string(playedAt)}}));
  };
  sayReplaced(os::MediaKind::video, video,
              pageText("Video track {track} of {tracks} ({codec}) is the one marked to play, but "
                       "this machine cannot decode it: track {played} plays instead."),
              pageText("Video track {track} of {tracks} ({codec}) is the one marked to play, but "
                       "no picture could be decoded from it: track {played} plays instead."));
  sayReplaced(os::MediaKind::audio, audio,
              pageText("Audio track {track} of {tracks} ({codec}) is the one marked to play, but "
                       "this machine cannot decode it: track {played} plays instead."),
              pageText("Audio track {track} of {tracks} ({codec}) is the one marked to play, but "
                       "no sound could be decoded from it: track {played} plays instead."));

  trackPosition(*reader, os::MediaKind::audio, audio, &probe.audioTrack, &probe.audioTracks);
  if (audio >= 0) {
    const os::MediaStreamInfo& a = reader->streams()[audio];
    probe.hasAudio = true;
    probe.audioCodec = audioCodecName(a);
    probe.sampleRate = a.sampleRate;
    probe.channels = a.channels;
    probe.audioKbps = a.bitRate > 0 ? kbpsFigure(static_cast<double>(a.bitRate) / 1000)
                                    : measureAudioKbps(path, audio);
  }

  trackPosition(*reader, os::MediaKind::video, video, &probe.videoTrack, &probe.videoTracks);
  if (video < 0) {
    probe.error = pageText("The file has no video track.");
    probe.reasonCode = "no_video";
    // Its sound is described as for any file: whether it decodes here too.
    probe.audioDecodable = audio >= 0 && os::succeeded(reader->selectAudio(audio));
    return probe;
  }
  const os::MediaStreamInfo videoInfo = reader->streams()[video];
  const VideoCodecName codec = videoCodecName(videoInfo);
  probe.videoCodecId = codec.id;
  probe.videoCodec = codec.name;
  probe.width = videoInfo.width;
  probe.height = videoInfo.height;
  probe.fps = videoInfo.frameRate;
  probe.videoKbps = kbpsFigure(static_cast<double>(videoInfo.bitRate) / 1000);
  probe.rotation = videoInfo.rotation;
  probe.mirrored = videoInfo.mirrored;
  probe.interlaced = videoInfo.interlaced;

  logLine("info", "video file probe: " + quoted + " opened (" + probe.container + ", " +
                      probe.videoCodec + " " + std::to_string(probe.width) + "x" +
                      std::to_string(probe.height) + ", " +
                      std::to_string(probe.durationMs / 1000) + " s, audio=" + audioText(probe) +
                      ")");

  std::vector<std::string> issues;
  bool commonProfile = true;  // 8-bit 4:2:0 H.264, or not H.264
  if (probe.videoCodecId == "h264") {
    probe.interlaced = false;  // the bitstream decides
    commonProfile = checkH264Passthrough(*reader, videoInfo, durationHns, probe, issues);
  } else if (probe.videoCodecId == "av1") {
    probe.interlaced = false;
    checkAv1Passthrough(*reader, videoInfo, durationHns, probe, issues);
  } else {
    issues.push_back(fillPageText("Video is {codec} - the wall receives H.264 or AV1 as is.",
                                  {{"codec", probe.videoCodec}}));
    scanVideoTiming(*reader, videoInfo, durationHns, probe);
    setOverallRate();
    const int d = probe.overallKbps - probe.audioKbps;  // both 0 to INT_MAX
    if (d > 0 && (probe.videoKbps <= 0 || std::int64_t{probe.videoKbps} * 4 < d))
      probe.videoKbps = d;
  }
  // What the scan of the pictures met damaged or missing; where it read to
  // the end and the data stops early, the file plays that long.
  const os::MediaDamage damage = reader->damage();
  if (damage.video.stoppedUs >= 0)
    probe.durationMs = std::min(probe.durationMs, damage.video.stoppedUs / 1000);
  // A decoder here that opens for the track and still gives no picture
  // finds the track's data at fault, not the machine.
  const bool decoderOpens = reader->canDecode(video);
  reader.reset();
  setOverallRate();

  addVideoLimitIssues(probe, issues);
  // The wall can be told a quarter turn, never a mirror.
  if (probe.mirrored)
    issues.push_back(pageText(
        "The file asks to be shown mirrored, which the wall cannot be told: the picture is "
        "turned and mirrored here and encoded live."));

  std::string reasonCode = "no_decoder";
  std::string message;
  std::vector<std::uint8_t> frame;
  int frameWidth = 0;
  int frameHeight = 0;
  bool notTried = false;  // nothing is known of this machine's decoders for it
  bool noPictures = false;
  bool damagedTrack = false;  // its decoder opened: the data is at fault
  bool animation = false;     // an animated WebP, which the decoder here does not take
  {
    // Always tried: FFmpeg decodes H.264 beyond 8-bit 4:2:0 as well.
    logLine("info", "video file probe: " + quoted + " decoding the first frame");
    bool hung = false;
    probe.videoDecodable =
        workers.decodeWithin(path, probe.hasAudio, probe.audioDecodable, frame, frameWidth,
                             frameHeight, kFirstFrameLimit, hung, &notTried);
    if (notTried) {
      reasonCode = "decoder_hung";
      message = pageText(
          "Decoders stopped responding on earlier files, so this file was not tried. "
          "Restart the program to try it.");
    } else if (hung) {
      reasonCode = "decoder_hung";
      logLine("warn", "video file probe: " + quoted +
                          " first frame not decoded within 30 s - treating it as undecodable");
      message = fillPageText(
          "FFmpeg's {codec} decoder stopped responding on this file, so it cannot be used.",
          {{"codec", probe.videoCodec}});
    } else if (!probe.videoDecodable && !videoTrackHasPictures(path, video)) {
      // Nothing plays, whatever the decoder: neither streamed nor re-encoded.
      noPictures = true;
      reasonCode = "no_video";
      message = pageText("The video track has no pictures to show.");
      // That is the one thing to say: what was measured of samples that never
      // play (their keyframe spacing, or none read at all) says nothing.
      issues.clear();
      probe.keyframeIntervalSec = 0;
      probe.keyframeAtLeast = false;
      probe.bFrames = false;
      logLine("warn", "video file probe: " + quoted + " has no pictures that play");
    } else if (!probe.videoDecodable && !commonProfile) {
      reasonCode = "h264_profile";
      logLine("warn", "video file probe: " + quoted + " is H.264 " + probe.profile +
                          " - its first frame did not decode");
      message = fillPageText(
          "This video is H.264 {profile}, which this client could not decode. Convert it to "
          "8-bit H.264 (High profile) and try again.",
          {{"profile", probe.profile}});
    } else if (!probe.videoDecodable && videoInfo.codec == "webp" && animatedWebp(path)) {
      animation = true;
      logLine("warn", "video file probe: " + quoted + " is an animated WebP - not decoded here");
      message = animatedWebpText();
    } else if (!probe.videoDecodable && decoderOpens) {
      damagedTrack = true;
      reasonCode = "damaged";
      logLine("warn", "video file probe: " + quoted + " gave no picture from its " +
                          probe.videoCodec + " track, whose decoder opened");
      message = damagedTrackText(probe.videoCodec);
    }
  }

  if (probe.videoDecodable) makePoster(probe, frame, frameWidth, frameHeight);

  probe.warnings.insert(probe.warnings.end(), trackNotes.begin(), trackNotes.end());
  if (probe.rotation != 0 && !probe.mirrored) {
    probe.warnings.push_back(fillPageText(
        "The file asks to be rotated {degrees} degrees: passed through as it is, the wall is "
        "told to turn it; a live encode or a re-encode turns the picture itself.",
        {{"degrees", std::to_string(probe.rotation)}}));
  }
  std::vector<std::string> damaged = damageTexts(damage, videoInfo.frameRate);
  // Damage to the sound alone is said too, as playing the file says it.
  if (damaged.empty() && probe.hasAudio && probe.audioDecodable)
    damaged = damageTexts(scanSoundDamage(path, audio), 0);
  probe.warnings.insert(probe.warnings.end(), damaged.begin(), damaged.end());
  // Beyond what the scan read, the file's bytes still tell a cut.
  if (damage.video.stoppedUs < 0 && videoInfo.declaredEndBytes > probe.fileSizeBytes &&
      probe.fileSizeBytes > 0) {
    const std::int64_t missing = (videoInfo.declaredEndBytes - probe.fileSizeBytes) * 100 /
                                 videoInfo.declaredEndBytes;
    probe.warnings.push_back(fillPageText(
        "The file is cut short: about {percent}% of its video data is missing, so it stops early.",
        {{"percent", std::to_string(std::max<std::int64_t>(1, missing))}}));
  }
  if (videoInfo.pixelAspectNum != videoInfo.pixelAspectDen) {
    int shownWidth = 0;
    int shownHeight = 0;
    os::squarePixelSize(probe.width, probe.height, videoInfo.pixelAspectNum,
                        videoInfo.pixelAspectDen, &shownWidth, &shownHeight);
    probe.warnings.push_back(fillPageText(
        "The pixels are not square ({num}:{den}); streamed as it is, the wall shows the "
        "{width}x{height} picture out of shape (a re-encode shows it as {shownWidth}x{shownHeight}).",
        {{"num", std::to_string(videoInfo.pixelAspectNum)},
         {"den", std::to_string(videoInfo.pixelAspectDen)},
         {"width", std::to_string(probe.width)},
         {"height", std::to_string(probe.height)},
         {"shownWidth", std::to_string(shownWidth)},
         {"shownHeight", std::to_string(shownHeight)}}));
  }
  if (probe.hasAudio && !probe.audioDecodable && !notTried) {
    probe.warnings.push_back(
        fillPageText("This machine cannot decode the audio ({codec}); the source will be silent.",
                     {{"codec", probe.audioCodec}}));
  }
  if (!probe.videoDecodable && !issues.empty() && !notTried && !noPictures && !damagedTrack &&
      !animation) {
    probe.warnings.push_back(fillPageText(
        "This machine has no decoder for {codec}, so it can be neither streamed nor re-encoded here.",
        {{"codec", probe.videoCodec}}));
  }

  probe.issues = std::move(issues);
  probe.passthrough = probe.issues.empty() && !noPictures;
  probe.ok = probe.passthrough || probe.videoDecodable;
  if (!probe.ok && probe.error.empty()) {
    probe.error =
        !message.empty() ? message
                         : fillPageText("This machine cannot decode {codec} video.",
                                        {{"codec", probe.videoCodec}});
    probe.reasonCode = reasonCode;
  }

  std::string summary = "video file probe: " + quoted + " " + probe.videoCodec + " " +
                        probe.profile + " " + std::to_string(probe.width) + "x" +
                        std::to_string(probe.height) + "@" + formatFps(probe.fps) + " " +
                        std::to_string(probe.videoKbps) + "kbps, idr<=" +
                        formatAgainst(probe.keyframeIntervalSec, kMaxKeyframeIntervalSec, 1) +
                        "s, bframes=" + (probe.bFrames ? "yes" : "no");
  if (probe.rotation != 0) summary += ", rotation=" + std::to_string(probe.rotation);
  if (probe.mirrored) summary += ", mirrored";
  summary += ", audio=" + audioText(probe) + " -> " + videoFileVerdict(probe);
  logLine("info", summary);
  return probe;
}

}  // namespace halvit
