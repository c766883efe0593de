// The probe on real files: verdicts, reasons, issues, warnings and posters.
#include "media/probe_video_file.h"

#include "media/codec_names.h"
#include "media/first_frame_decode.h"
#include "media/transcoder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "capture/image_encoding.h"
#include "media_fixtures.h"
#include "os/image_codec.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

const char* kBFrames = "Uses B-frames, which a WebRTC stream cannot carry.";

std::string keyframeIssue(const std::string& spacing) {
  return "Keyframes " + spacing +
         " s apart - a wall joining or recovering from packet loss would wait that long (at most "
         "5 s).";
}

std::vector<std::uint8_t> decodeBase64(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  int bits = 0;
  unsigned value = 0;
  for (char c : text) {
    const auto pos = alphabet.find(c);
    if (pos == std::string::npos) break;
    value = (value << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((value >> bits) & 0xFF));
    }
  }
  return out;
}

struct Case {
  std::string fixture;
  std::string verdict;
  std::string reasonCode;
  std::vector<std::string> issues;
  std::vector<std::string> warnings;
  std::function<void(const VideoFileProbe&)> more;
};

class ProbeFixture : public ::testing::TestWithParam<Case> {};

TEST_P(ProbeFixture, VerdictReasonsAndWarnings) {
  const Case& c = GetParam();
  HALVIT_FIXTURE_OR_SKIP(path, c.fixture);
  const VideoFileProbe probe = probeVideoFile(path);
  EXPECT_EQ(videoFileVerdict(probe), c.verdict) << probe.error;
  EXPECT_EQ(probe.reasonCode, c.reasonCode);
  EXPECT_EQ(probe.issues, c.issues);
  EXPECT_EQ(probe.warnings, c.warnings);
  EXPECT_EQ(probe.path, path);
  EXPECT_EQ(probe.fileName, std::filesystem::path(path).filename().string());
  if (probe.ok) {
    EXPECT_TRUE(probe.error.empty());
  } else {
    EXPECT_FALSE(probe.error.empty());
  }
  // A poster exactly when the first frame was decoded.
  EXPECT_EQ(probe.poster.empty(), !probe.videoDecodable);
  if (c.more) c.more(probe);
}

void expectPlainH264(const VideoFileProbe& p) {
  EXPECT_EQ(p.videoCodecId, "h264");
  EXPECT_EQ(p.videoCodec, "H.264");
  EXPECT_FALSE(p.profile.empty());
  EXPECT_FALSE(p.level.empty());
  EXPECT_TRUE(p.videoDecodable);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ProbeFixture,
    ::testing::Values(
        Case{"h264_aac", "passthrough", "", {}, {},
             [](const VideoFileProbe& p) {
               expectPlainH264(p);
               EXPECT_EQ(p.profile, "High");
               EXPECT_EQ(p.container, "MP4");
               EXPECT_EQ(p.width, 320);
               EXPECT_EQ(p.height, 240);
               EXPECT_NEAR(p.fps, 30.0, 0.01);
               EXPECT_NEAR(p.durationMs, 2000, 100);
               EXPECT_GT(p.fileSizeBytes, 0);
               EXPECT_GT(p.overallKbps, 0);
               EXPECT_GT(p.videoKbps, 0);
               EXPECT_NEAR(p.keyframeIntervalSec, 1.0, 0.05);
               EXPECT_FALSE(p.keyframeAtLeast);
               EXPECT_FALSE(p.bFrames);
               EXPECT_TRUE(p.hasAudio);
               EXPECT_EQ(p.audioCodec, "AAC");
               EXPECT_EQ(p.sampleRate, 44100);
               EXPECT_EQ(p.channels, 1);
               EXPECT_GT(p.audioKbps, 0);
               EXPECT_TRUE(p.audioDecodable);
               // The poster is the first frame itself: below 480, not shrunk.
               const auto jpeg = decodeBase64(p.poster);
               const os::DecodedImage image = os::decodeJpeg(jpeg.data(), jpeg.size());
               ASSERT_TRUE(image.ok()) << image.error;
               EXPECT_EQ(image.width, 320);
               EXPECT_EQ(image.height, 240);
             }},
        Case{"h264_bframes", "live encode", "", {kBFrames}, {},
             [](const VideoFileProbe& p) {
               EXPECT_TRUE(p.bFrames);
               EXPECT_FALSE(p.hasAudio);
               EXPECT_FALSE(p.audioDecodable);
             }},
        // B-frames the sample times do not show: the bitstream's picture order does.
        Case{"h264_raw_bframes", "live encode", "", {kBFrames}, {},
             [](const VideoFileProbe& p) { EXPECT_TRUE(p.bFrames); }},
        // The offset hides the first pictures, as ffprobe's reading has it.
        Case{"h264_bframes_bad_ctts", "live encode", "",
             {kBFrames,
              "An edit list hides the first 2 frame(s) (0.08 s) and starts the picture between "
              "keyframes: passed through, the wall could start it only by showing them."},
             {},
             [](const VideoFileProbe& p) { EXPECT_TRUE(p.bFrames); }},
        // Keyframes the wall cannot take in time: re-encoded; as large once a
        // second (the transcoder's own spacing), passed through.
        Case{"h264_heavy_keys", "live encode", "",
             {"Keyframes every 0.20 s carry 3.2 Mbps - a wall falls behind decoding them and "
              "drops the frames that follow (at most 2.0 Mbps when they come more than twice a "
              "second)."},
             {},
             [](const VideoFileProbe& p) {
               EXPECT_NEAR(p.keyframeIntervalSec, 0.2, 0.01);
               EXPECT_FALSE(p.bFrames);
             }},
        Case{"h264_heavy_keys_1s", "passthrough", "", {}, {},
             [](const VideoFileProbe& p) { EXPECT_NEAR(p.keyframeIntervalSec, 1.0, 0.01); }},
        Case{"h264_interlaced", "live encode", "", {"Interlaced video."}, {},
             [](const VideoFileProbe& p) {
               EXPECT_TRUE(p.interlaced);
               // Its picture order counts are sent, and follow decode order.
               EXPECT_FALSE(p.bFrames);
             }},
        Case{"h264_rotated", "passthrough", "", {},
             {"The file asks to be rotated 90 degrees: passed through as it is, the wall is told "
              "to turn it; a live encode or a re-encode turns the picture itself."},
             [](const VideoFileProbe& p) {
               EXPECT_EQ(p.rotation, 90);
               EXPECT_EQ(p.width, 160);  // stored frames, not turned
               EXPECT_EQ(p.height, 120);
               const auto jpeg = decodeBase64(p.poster);
               const os::DecodedImage image = os::decodeJpeg(jpeg.data(), jpeg.size());
               ASSERT_TRUE(image.ok());
               EXPECT_EQ(image.width, 120);  // the poster stands upright
               EXPECT_EQ(image.height, 160);
             }},
        // A mirror cannot be told to the wall: encoded live, and said so; the
        // poster shows it as ffmpeg does (transposed: red | blue over green | white).
        Case{"h264_quadrants_transpose", "live encode", "",
             {"The file asks to be shown mirrored, which the wall cannot be told: the picture is "
              "turned and mirrored here and encoded live."},
             {},
             [](const VideoFileProbe& p) {
               EXPECT_EQ(p.rotation, 90);
               EXPECT_TRUE(p.mirrored);
               const auto jpeg = decodeBase64(p.poster);
               const os::DecodedImage image = os::decodeJpeg(jpeg.data(), jpeg.size());
               ASSERT_TRUE(image.ok());
               EXPECT_EQ(image.width, 270);
               EXPECT_EQ(image.height, 480);
             }},
        Case{"h264_quadrants_hflip", "live encode", "",
             {"The file asks to be shown mirrored, which the wall cannot be told: the picture is "
              "turned and mirrored here and encoded live."},
             {},
             [](const VideoFileProbe& p) {
               EXPECT_EQ(p.rotation, 0);
               EXPECT_TRUE(p.mirrored);
               // Mirrored: green top left, red top right.
               const auto jpeg = decodeBase64(p.poster);
               const os::DecodedImage image = os::decodeJpeg(jpeg.data(), jpeg.size());
               ASSERT_TRUE(image.ok());
               const auto pixel = [&](int x, int y) {
                 return &image.bgra[(static_cast<std::size_t>(y) * image.width + x) * 4];
               };
               EXPECT_GT(pixel(image.width / 4, image.height / 4)[1], 200);
               EXPECT_LT(pixel(image.width / 4, image.height / 4)[2], 60);
               EXPECT_GT(pixel(image.width * 3 / 4, image.height / 4)[2], 200);
               EXPECT_LT(pixel(image.width * 3 / 4, image.height / 4)[1], 60);
             }},
        // Profiles the wall does not take but FFmpeg decodes: re-encoded, with
        // no claim that a decoder is missing.
        Case{"h264_444", "live encode", "",
             {"High 4:4:4 profile - the wall decodes H.264 Baseline, Main and High (8-bit "
              "4:2:0)."},
             {},
             [](const VideoFileProbe& p) {
               EXPECT_TRUE(p.hasAudio);
               EXPECT_TRUE(p.audioDecodable);
               EXPECT_TRUE(p.videoDecodable);
               EXPECT_EQ(p.profile, "High 4:4:4");
             }},
        Case{"h264_high10", "live encode", "",
             {"High 10 profile - the wall decodes H.264 Baseline, Main and High (8-bit 4:2:0)."},
             {},
             [](const VideoFileProbe& p) {
               EXPECT_EQ(p.profile, "High 10");
               EXPECT_TRUE(p.videoDecodable);
             }},
        Case{"h264_anamorphic", "passthrough", "", {},
             {"The pixels are not square (64:45); streamed as it is, the wall shows the 720x576 "
              "picture out of shape (a re-encode shows it as 1024x576)."},
             [](const VideoFileProbe& p) {
               EXPECT_EQ(p.width, 720);  // stored pixels
               EXPECT_EQ(p.height, 576);
             }},
        Case{"h264_one_key", "live encode", "", {keyframeIssue("7.0")}, {},
             [](const VideoFileProbe& p) { EXPECT_FALSE(p.keyframeAtLeast); }},
        Case{"h264_keys_6s", "live encode", "", {keyframeIssue("6.0")}, {},
             [](const VideoFileProbe& p) { EXPECT_NEAR(p.keyframeIntervalSec, 6.0, 0.01); }},
        Case{"h264_long_gop", "live encode", "", {keyframeIssue("at least 30.0")}, {},
             [](const VideoFileProbe& p) {
               EXPECT_TRUE(p.keyframeAtLeast);
               EXPECT_NEAR(p.durationMs, 35000, 300);
             }},
        Case{"h264_61fps", "live encode", "", {"61 fps - sources are limited to 60 fps."}, {}, {}},
        Case{"h264_ts", "passthrough", "", {}, {},
             [](const VideoFileProbe& p) {
               expectPlainH264(p);
               EXPECT_EQ(p.container, "TS");
             }},
        Case{"h264_cut_ts", "live encode", "", {"Does not start with a keyframe (IDR)."}, {},
             [](const VideoFileProbe& p) {
               EXPECT_FALSE(p.profile.empty());  // the SPS came with the first keyframe
               EXPECT_TRUE(p.videoDecodable);
             }},
        // A subtitle cue that runs 2 s past the picture and the sound: the
        // file plays for as long as those do.
        Case{"mkv_long_subtitle", "passthrough", "", {}, {},
             [](const VideoFileProbe& p) {
               EXPECT_NEAR(p.durationMs, 1000, 100);
               EXPECT_NEAR(p.keyframeIntervalSec, 1.0, 0.1);
             }},
        // No extension: the container is what was read.
        Case{"h264_noext", "passthrough", "", {}, {},
             [](const VideoFileProbe& p) {
               expectPlainH264(p);
               EXPECT_EQ(p.container, "MKV");
             }},
        Case{"av1", "passthrough", "", {}, {},
             [](const VideoFileProbe& p) {
               EXPECT_EQ(p.videoCodecId, "av1");
               EXPECT_EQ(p.videoCodec, "AV1");
               EXPECT_EQ(p.profile, "Main");
               EXPECT_FALSE(p.level.empty());
               EXPECT_TRUE(p.videoDecodable);
               EXPECT_NEAR(p.keyframeIntervalSec, 1.0, 0.05);
             }},
        Case{"av1_alt_ref", "live encode", "",
             {"Frames are coded ahead and shown later (alt-ref frames), which a WebRTC stream "
              "cannot carry smoothly."},
             {},
             [](const VideoFileProbe& p) {
               EXPECT_EQ(p.profile, "Main");
               EXPECT_TRUE(p.videoDecodable);
             }},
        Case{"av1_10bit", "live encode", "", {"10-bit video - the wall decodes 8-bit AV1."}, {},
             [](const VideoFileProbe& p) { EXPECT_EQ(p.profile, "Main 10-bit"); }},
        Case{"av1_ivf", "passthrough", "", {}, {},
             [](const VideoFileProbe& p) {
               // No container record: the header comes from the first key sample.
               EXPECT_EQ(p.container, "IVF");
               EXPECT_EQ(p.profile, "Main");
             }},
        Case{"vp9_opus", "live encode", "", {"Video is VP9 - the wall receives H.264 or AV1 as is."},
             {},
             [](const VideoFileProbe& p) {
               EXPECT_EQ(p.videoCodecId, "vp9");
               EXPECT_TRUE(p.profile.empty());
               EXPECT_EQ(p.audioCodec, "Opus");
               EXPECT_EQ(p.sampleRate, 48000);
               // WebM gives no audio bit rate: measured from the packets.
               EXPECT_GT(p.audioKbps, 16);
               EXPECT_LT(p.audioKbps, 512);
               EXPECT_TRUE(p.audioDecodable);
               EXPECT_GT(p.videoKbps, 0);
             }},
        Case{"hevc", "live encode", "",
             {"Video is HEVC (H.265) - the wall receives H.264 or AV1 as is."}, {},
             [](const VideoFileProbe& p) { EXPECT_EQ(p.videoCodecId, "hevc"); }},
        // An edit list that leaves out every picture: nothing to play, which
        // is no decoder's fault.
        Case{"h264_no_pictures", "unusable", "no_video", {}, {},
             [](const VideoFileProbe& p) {
               EXPECT_EQ(p.error, "The video track has no pictures to show.");
               EXPECT_FALSE(p.videoDecodable);
               EXPECT_EQ(p.keyframeIntervalSec, 0);  // of samples that never play
             }},
        // Nothing read at all: still the one accurate reason, no keyframe
        // spacing from the file's length and no packaging issue.
        Case{"h264_empty_edit", "unusable", "no_video", {}, {},
             [](const VideoFileProbe& p) {
               EXPECT_EQ(p.error, "The video track has no pictures to show.");
               EXPECT_EQ(p.keyframeIntervalSec, 0);
             }},
        Case{"audio_only", "unusable", "no_video", {}, {},
             [](const VideoFileProbe& p) {
               EXPECT_EQ(p.error, "The file has no video track.");
               EXPECT_TRUE(p.hasAudio);
               EXPECT_EQ(p.audioCodec, "AAC");
               EXPECT_TRUE(p.audioDecodable);  // its sound decodes, as in a video file
               EXPECT_EQ(p.container, "M4A");
             }},
        Case{"garbage", "unusable", "unreadable", {}, {},
             [](const VideoFileProbe& p) {
               EXPECT_EQ(p.error.rfind("This file cannot be played: it looks damaged or incomplete (0x", 0), 0u)
                   << p.error;
               EXPECT_EQ(p.fileSizeBytes, 8192);
             }},
        Case{"empty", "unusable", "unreadable", {}, {},
             [](const VideoFileProbe& p) { EXPECT_EQ(p.error, "The file is empty (0 bytes)."); }},
        Case{"no_index", "unusable", "unreadable", {}, {}, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.fixture; });

// Codecs without a passthrough check still show their keyframe spacing and
// whether pictures are stored out of display order, read from the container's
// keyframe flags and the samples themselves (raw HEVC and packed AVI frames
// carry no composition times).
TEST(ProbeVideoFile, KeyframesAndBFramesOfOtherCodecs) {
  struct TimingCase {
    std::string fixture;
    std::string codecId;
    double keyframeIntervalSec;
    bool bFrames;
  };
  const std::vector<TimingCase> cases = {
      {"vp8_webm", "vp8", 10 / 30.0, false},
      {"hevc", "hevc", 1.0, false},  // one keyframe: the file's duration
      {"hevc_raw_bframes", "hevc", 10 / 30.0, true},
      {"mpeg2_bframes", "mpeg2", 12 / 30.0, true},
      {"mpeg4_bframes", "mpeg4", 12 / 30.0, true},
      {"mpeg4_no_bframes", "mpeg4", 12 / 30.0, false},
  };
  std::string skipped;
  for (const TimingCase& c : cases) {
    std::string why;
    const std::string path = mediatest::fixturePath(c.fixture, &why);
    if (path.empty()) {
      skipped += " " + c.fixture + " (" + why + ")";
      continue;
    }
    const VideoFileProbe p = probeVideoFile(path);
    EXPECT_EQ(p.videoCodecId, c.codecId) << c.fixture;
    EXPECT_NEAR(p.keyframeIntervalSec, c.keyframeIntervalSec, 0.05) << c.fixture;
    EXPECT_FALSE(p.keyframeAtLeast) << c.fixture;
    EXPECT_EQ(p.bFrames, c.bFrames) << c.fixture;
  }
  if (!skipped.empty()) GTEST_SKIP() << "fixtures not made:" << skipped;
}

TEST(ProbeVideoFile, LimitsAndTheirBoundaries) {
  struct Case {
    const char* codecId;
    int width;
    int height;
    double fps;
    int kbps;
    std::vector<std::string> issues;
  };
  const Case cases[] = {
      {"h264", 4096, 2160, 60.5, 70000, {}},
      {"h264", 4097, 2160, 30, 1000, {"4097x2160 is larger than the 4096-pixel H.264 decode limit."}},
      // The wall never decodes VP9 as it is: no limit of another codec is said.
      {"vp9", 1920, 4100, 30, 1000, {}},
      {"av1", 8192, 8192, 30, 1000, {}},
      {"av1", 8193, 100, 30, 1000, {"8193x100 is larger than the 8192-pixel AV1 decode limit."}},
      {"h264", 1920, 1080, 60.51, 1000, {"60.51 fps - sources are limited to 60 fps."}},
      {"h264", 1920, 1080, 30, 70001,
       {"70.001 Mbps - at most 70 Mbps can be sent without re-encoding."}},
      {"h264", 1920, 1080, 30, 70040,
       {"70.04 Mbps - at most 70 Mbps can be sent without re-encoding."}},
      {"h264", 1920, 1080, 30, 84500,
       {"84.5 Mbps - at most 70 Mbps can be sent without re-encoding."}},
  };
  for (const auto& c : cases) {
    VideoFileProbe probe;
    probe.videoCodecId = c.codecId;
    probe.width = c.width;
    probe.height = c.height;
    probe.fps = c.fps;
    probe.videoKbps = c.kbps;
    std::vector<std::string> issues;
    addVideoLimitIssues(probe, issues);
    EXPECT_EQ(issues, c.issues) << c.codecId << " " << c.width << "x" << c.height;
  }
}

// Times and sizes are file data: timestamps from 1e12 s on, or two big
// frames 1 us apart, give figures at the ends of their ranges, never wrapped
// ones.
TEST(ProbeVideoFile, TimesAndRatesAtTheEndsOfTheirRanges) {
  // The containers claim the time their last picture ends, 10^12 s on, as
  // their length: the length is the time from the first picture.
  for (const auto& [fixture, ms] :
       {std::pair{"timestamp_1e12s", 400}, {"timestamp_1e12s_mp4", 3000}}) {
    SCOPED_TRACE(fixture);
    HALVIT_FIXTURE_OR_SKIP(path, fixture);
    const VideoFileProbe p = probeVideoFile(path);
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_NEAR(p.durationMs, ms, 100);
    EXPECT_GT(p.overallKbps, 0);
    EXPECT_NEAR(p.fps, 10.0, 0.01);
    // Keyframes every 2 frames at 10 fps, measured from the first sample.
    EXPECT_NEAR(p.keyframeIntervalSec, 0.2, 0.01);
  }
  {
    HALVIT_FIXTURE_OR_SKIP(path, "two_frames_1us");
    const VideoFileProbe p = probeVideoFile(path);
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_GT(p.videoKbps, 70000);  // enormous, not negative
    EXPECT_GE(p.overallKbps, 0);
    EXPECT_GT(p.fps, 0);
  }
}

// The tracks a file marks as its defaults are the ones described, and named,
// whatever comes first: not a 160x90 preview or a near-silent mono track.
TEST(ProbeVideoFile, TheDefaultTracksAreTheOnesDescribed) {
  for (const char* fixture : {"default_tracks_mkv", "default_tracks_mp4"}) {
    SCOPED_TRACE(fixture);
    HALVIT_FIXTURE_OR_SKIP(path, fixture);
    const VideoFileProbe p = probeVideoFile(path);
    EXPECT_EQ(videoFileVerdict(p), "passthrough") << p.error;
    EXPECT_EQ(p.width, 1280);
    EXPECT_EQ(p.height, 720);
    EXPECT_EQ(p.videoTrack, 2);
    EXPECT_EQ(p.videoTracks, 2);
    EXPECT_EQ(p.sampleRate, 44100);
    EXPECT_EQ(p.channels, 2);
    EXPECT_EQ(p.audioTrack, 2);
    EXPECT_EQ(p.audioTracks, 2);
    EXPECT_TRUE(p.audioDecodable);
    const auto jpeg = decodeBase64(p.poster);
    const os::DecodedImage image = os::decodeJpeg(jpeg.data(), jpeg.size());
    ASSERT_TRUE(image.ok()) << image.error;
    EXPECT_EQ(image.width, 480);  // the default picture's, shrunk
    EXPECT_EQ(image.height, 270);
  }
}

// A length the file writes short gives way to the tracks' own, or to the
// pictures read, and the overall rate follows it.
TEST(ProbeVideoFile, ALengthWrittenShortGivesWayToTheTracks) {
  const struct {
    const char* fixture;
    std::int64_t ms;
  } cases[] = {{"mp4_short_movie_header", 5000},  // 4 s of picture, 5 s of tone
               {"mkv_short_segment", 4000},
               {"mkv_short_track_tag", 4000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    HALVIT_FIXTURE_OR_SKIP(path, c.fixture);
    const VideoFileProbe p = probeVideoFile(path);
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_NEAR(p.durationMs, c.ms, 150);
    ASSERT_GT(p.durationMs, 0);
    EXPECT_NEAR(p.overallKbps,
                static_cast<double>(p.fileSizeBytes) * 8 / static_cast<double>(p.durationMs), 2);
  }
}

// A track marked to play that gives nothing here gives way to the next of its
// kind that does: one no decoder here takes, said as this machine's lack; one
// whose decoder opens but whose data gives no picture or sound, said as the
// track's own damage.
TEST(ProbeVideoFile, DefaultsThatDoNotPlayGiveWayToTracksThatDo) {
  const struct {
    const char* fixture;
    std::vector<std::string> warnings;
  } cases[] = {
      {"undecodable_defaults_mkv",
       {"Video track 1 of 2 (V_MPEG4/ISO/QQQ) is the one marked to play, but this machine "
        "cannot decode it: track 2 plays instead.",
        "Audio track 1 of 2 (A_QQQ) is the one marked to play, but this machine cannot "
        "decode it: track 2 plays instead."}},
      {"damaged_defaults_mkv",
       {"Video track 1 of 2 (H.264) is the one marked to play, but no picture could be "
        "decoded from it: track 2 plays instead.",
        "Audio track 1 of 2 (MP3) is the one marked to play, but no sound could be decoded "
        "from it: track 2 plays instead."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    HALVIT_FIXTURE_OR_SKIP(path, c.fixture);
    const VideoFileProbe p = probeVideoFile(path);
    EXPECT_EQ(videoFileVerdict(p), "passthrough") << p.error;
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 180);
    EXPECT_EQ(p.videoTrack, 2);
    EXPECT_EQ(p.audioTrack, 2);
    EXPECT_EQ(p.audioCodec, "AAC");
    EXPECT_TRUE(p.audioDecodable);
    EXPECT_FALSE(p.poster.empty());
    EXPECT_EQ(p.warnings, c.warnings);
  }
}

// Where no track of the kind gives a picture, though a decoder here opens for
// it, the track is at fault, not the machine.
TEST(ProbeVideoFile, ATrackThatGivesNoPictureIsSaidToBeDamaged) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_no_parameter_sets_mkv");
  const VideoFileProbe p = probeVideoFile(path);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.reasonCode, "damaged");
  EXPECT_EQ(p.error,
            "No picture could be decoded from the video track: its H.264 data looks damaged or "
            "incomplete.");
  for (const std::string& warning : p.warnings)
    EXPECT_EQ(warning.find("machine"), std::string::npos) << warning;
}

// An animated WebP is no damaged file: FFmpeg here decodes still WebP
// pictures only, and the probe and the transcode say that, and nothing of
// damage. A still WebP is a picture like any other.
TEST(ProbeVideoFile, AnAnimatedWebpIsSaidToBeOneThisMachineCannotDecode) {
  HALVIT_FIXTURE_OR_SKIP(animated, "webp_animated");
  HALVIT_FIXTURE_OR_SKIP(still, "webp_still");
  // What ffmpeg's own tool makes of it: no picture.
  std::string frames;
  mediatest::runProgram({"ffprobe", "-v", "quiet", "-count_frames", "-show_entries",
                         "stream=nb_read_frames", "-of", "csv=p=0", animated},
                        &frames);
  if (std::atoi(frames.c_str()) > 0) GTEST_SKIP() << "this FFmpeg decodes animated WebP";
  const std::string said =
      "This is an animated WebP picture: FFmpeg here decodes still WebP pictures only, so it can "
      "be neither streamed nor re-encoded here.";
  const VideoFileProbe p = probeVideoFile(animated);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.reasonCode, "no_decoder");
  EXPECT_EQ(p.error, said);
  for (const std::string& warning : p.warnings)
    EXPECT_EQ(warning.find("damaged"), std::string::npos) << warning;
  const std::string out = mediatest::fixtureFolder() + "/animated-webp.mp4";
  const TranscodeResult r = transcodeVideoFile(animated, out, "h264", nullptr, nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, said);

  const VideoFileProbe stillProbe = probeVideoFile(still);
  EXPECT_TRUE(stillProbe.ok) << stillProbe.error;
  EXPECT_TRUE(stillProbe.videoDecodable);
  EXPECT_TRUE(stillProbe.warnings.empty()) << ::testing::PrintToString(stillProbe.warnings);
}

// Codecs are named in words wherever a name exists, not by the container's
// code ("apcn", "png ") or the library's id ("mpeg1video", "theora").
TEST(ProbeVideoFile, CodecsAreNamedInWords) {
  const struct {
    const char* fixture;
    const char* video;
    const char* audio;
  } cases[] = {
      {"prores_422", "ProRes 422", ""},
      {"png_mov", "PNG", ""},
      {"gif", "GIF", ""},
      {"theora_vorbis", "Theora", "Vorbis"},
      {"mpeg1_vbr", "MPEG-1 Video", ""},
      // The library's own name for it is "FFmpeg video codec #1".
      {"red_ffv1_16x16", "FFV1", ""},
  };
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string why;
    const std::string path = mediatest::fixturePath(c.fixture, &why);
    if (path.empty()) {
      skipped += std::string(" ") + c.fixture + " (" + why + ")";
      continue;
    }
    const VideoFileProbe p = probeVideoFile(path);
    EXPECT_EQ(p.videoCodec, c.video);
    EXPECT_EQ(p.audioCodec, c.audio);
    EXPECT_EQ(p.issues, std::vector<std::string>{"Video is " + std::string(c.video) +
                                                 " - the wall receives H.264 or AV1 as is."});
  }
  if (!skipped.empty()) GTEST_SKIP() << "fixtures not made:" << skipped;
}

// A codec neither the library nor the container names (the reader leaves
// its name empty where the file's tracks and the library's do not line up)
// is said to be unknown, never "none" or nothing; one the container names
// keeps that name.
TEST(ProbeVideoFile, ACodecNothingNamesIsUnknown) {
  os::MediaStreamInfo unnamed;
  unnamed.kind = os::MediaKind::video;
  EXPECT_EQ(videoCodecName(unnamed).name, "unknown");
  unnamed.kind = os::MediaKind::audio;
  EXPECT_EQ(audioCodecName(unnamed), "unknown");
  os::MediaStreamInfo byContainer;
  byContainer.kind = os::MediaKind::video;
  byContainer.codec = "V_ZZZZ";
  EXPECT_EQ(videoCodecName(byContainer).name, "V_ZZZZ");
}

// MPEG-1 at a variable rate says 0x3FFFF x 400 bit/s in its header, which is
// no rate: the video's rate comes from the file's size instead.
TEST(ProbeVideoFile, TheMpegVariableRatePlaceholderIsNoRate) {
  HALVIT_FIXTURE_OR_SKIP(path, "mpeg1_vbr");
  const VideoFileProbe p = probeVideoFile(path);
  EXPECT_EQ(videoFileVerdict(p), "live encode") << p.error;
  EXPECT_GT(p.videoKbps, 0);
  EXPECT_LT(p.videoKbps, 10000);
}

// No timestamps in the file: the stream's own rate, and it passes through.
TEST(ProbeVideoFile, RawH264StreamIsTimedByItsOwnRate) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_raw");
  const VideoFileProbe p = probeVideoFile(path);
  EXPECT_EQ(videoFileVerdict(p), "passthrough") << p.error;
  EXPECT_NEAR(p.fps, 30.0, 0.01);
  EXPECT_NEAR(p.keyframeIntervalSec, 1.0, 0.05);
  EXPECT_GT(p.videoKbps, 0);
}

// Matroska and WebM give no audio bit rate; the probe measures one instead
// of showing 0 (AAC at the encoder's default of about 128 kbit/s in
// Matroska, Opus at about 96 in a WebM written to a pipe).
TEST(ProbeVideoFile, AudioBitRateIsMeasuredWhereTheContainerGivesNone) {
  for (const char* fixture : {"late_video", "webm_piped"}) {
    SCOPED_TRACE(fixture);
    HALVIT_FIXTURE_OR_SKIP(path, fixture);
    const VideoFileProbe p = probeVideoFile(path);
    EXPECT_TRUE(p.hasAudio);
    EXPECT_GT(p.audioKbps, 32);
    EXPECT_LT(p.audioKbps, 256);
  }
}

// Each says what it is, as the transcode does.
TEST(ProbeVideoFile, MissingFileFolderAndPipeAreUnreadable) {
  // A pipe nobody writes to would block whoever opens it.
  const std::string pipe = mediatest::fixtureFolder() + "/pipe.mp4";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/clip.mp4", "The file could not be found or opened."},
      {mediatest::fixtureFolder(), "This is a folder, not a video file."},
      {pipe, "This is not a regular file (a pipe or a device), so it cannot be read as a video "
             "file."},
  };
  for (const auto& [path, error] : cases) {
    const VideoFileProbe probe = probeVideoFile(path);
    EXPECT_FALSE(probe.ok);
    EXPECT_EQ(probe.reasonCode, "unreadable");
    EXPECT_EQ(probe.error, error);
  }
}

// A media library that does not load makes every file unreadable, says why
// once, and is tried again at the next file.
TEST(ProbeVideoFile, WithoutTheMediaLibraryFilesAreUnreadableUntilItLoads) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_aac");
  testing::LogCapture logs("probe-no-library");
  const std::string module = mediatest::fixtureFolder() + "/not-a-module.so";
  std::ofstream(module) << "not a shared object\n";
  ::setenv("HALVIT_MEDIA_IO_MODULE", module.c_str(), 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const VideoFileProbe probe = probeVideoFile(path);
    EXPECT_FALSE(probe.ok);
    EXPECT_EQ(probe.reasonCode, "unreadable");
    // The program's own fault, with the loader's reason: not the file's.
    EXPECT_EQ(probe.error.rfind("The media library (FFmpeg) did not load, so no video file can "
                                "be read: ", 0),
              0u)
        << probe.error;
    EXPECT_NE(probe.error.find("not-a-module.so"), std::string::npos) << probe.error;
  }
  ::unsetenv("HALVIT_MEDIA_IO_MODULE");
  const auto said = logs.settledLines("media files: the media library did not load - ");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("not-a-module.so"), std::string::npos) << said[0];
  EXPECT_EQ(videoFileVerdict(probeVideoFile(path)), "passthrough");
}

// Every worker stuck already: no decode is started and the probe answers at
// once, without blaming this file's decoder or claiming one is missing.
TEST(ProbeVideoFile, StuckDecodersElsewhereMakeLiveEncodeUnusable) {
  HALVIT_FIXTURE_OR_SKIP(path, "vp9_opus");
  int decodes = 0;
  FirstFrameWorkers stuck(
      [&decodes](const std::string&, bool, bool&, std::vector<std::uint8_t>&, int&, int&,
                 const std::function<bool()>&) { return ++decodes > 0; },
      0);
  testing::LogCapture logs("probe-hung");
  const auto start = std::chrono::steady_clock::now();
  const VideoFileProbe probe = probeVideoFile(path, stuck);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(decodes, 0);
  EXPECT_FALSE(probe.ok);
  EXPECT_EQ(probe.reasonCode, "decoder_hung");
  EXPECT_EQ(probe.error,
            "Decoders stopped responding on earlier files, so this file was not tried. Restart "
            "the program to try it.");
  EXPECT_EQ(probe.warnings, std::vector<std::string>{});
  EXPECT_EQ(logs.count("first-frame decodes have stopped responding - not starting another"), 1);
  EXPECT_TRUE(probe.poster.empty());

  // A file that needs no decoding to be sent still goes through.
  HALVIT_FIXTURE_OR_SKIP(h264, "h264_aac");
  const VideoFileProbe passthrough = probeVideoFile(h264, stuck);
  EXPECT_EQ(videoFileVerdict(passthrough), "passthrough");
  EXPECT_EQ(passthrough.reasonCode, "");
}

TEST(ProbeVideoFile, TruncatedFileAnswersWithoutBlocking) {
  HALVIT_FIXTURE_OR_SKIP(path, "truncated");
  const auto start = std::chrono::steady_clock::now();
  const VideoFileProbe probe = probeVideoFile(path);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The samples that are there still decode, and the cut is said.
  EXPECT_TRUE(probe.videoDecodable);
  EXPECT_TRUE(probe.ok);
  EXPECT_EQ(probe.videoCodecId, "h264");
  ASSERT_EQ(probe.warnings.size(), 1u);
  EXPECT_EQ(probe.warnings[0].rfind("The file ends early, at ", 0), 0u) << probe.warnings[0];
}

TEST(ProbeVideoFile, LogLinesNameTheFileAndTheVerdict) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_noext");
  testing::LogCapture logs("probe-lines");
  probeVideoFile(path);
  const std::string name = std::filesystem::path(path).filename().string();
  // No extension: the container read; no audio: "none".
  EXPECT_EQ(
      logs.count("video file probe: '" + name + "' opened (MKV, H.264 160x120, 1 s, audio=none)"),
      1);
  const auto verdict = logs.settledLines("video file probe: '" + name + "' H.264 Constrained Baseline ");
  ASSERT_EQ(verdict.size(), 1u);
  EXPECT_NE(verdict[0].find("160x120@30 "), std::string::npos) << verdict[0];
  EXPECT_NE(verdict[0].find("idr<=1.0s, bframes=no, audio=none -> passthrough"), std::string::npos)
      << verdict[0];
  EXPECT_EQ(logs.count("video file probe: decoder "), 1);
}

}  // namespace
}  // namespace halvit
