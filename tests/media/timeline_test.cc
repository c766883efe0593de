// What a player shows, at its time, is what every mode delivers, whatever
// the container's timeline does: edit lists of several parts and a dwell,
// a transport stream's clock that jumps or starts again, timelines that
// skip on purpose (a paused screen recording, a paused sound, a fragmented
// MP4), a slideshow and a still under a song. FFmpeg's command line is the
// player: each fixture's pictures and their times as it shows them are
// what the reader hands out decoded and compressed, what the probe measures,
// what playback paces (decoded, and passed through where the probe allows
// it), and what a transcode writes. A gap in time is never damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/probe_video_file.h"
#include "media/source_reader.h"
#include "media/transcoder.h"
#include "media/video_file_capture.h"
#include "media_fixtures.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Row {
  const char* fixture;
  bool passthrough;
  const char* issue;  // the start of an issue the probe gives; empty for none
};

const Row kRows[] = {
    {"edits_two_key", true, ""},
    {"edits_two_between", false, "An edit list cuts at 2.00 s to a part that starts between"},
    {"edits_three", false, "An edit list cuts at 1.00 s to a part that starts between"},
    {"edits_dwell", true, ""},
    {"ts_jump_forward", true, ""},
    {"ts_restart", true, ""},
    {"ts_jump_back", true, ""},
    {"screen_pause_mkv", true, ""},
    {"screen_pause_webm", false, "Video is VP8"},
    {"sound_pause_mkv", true, ""},
    {"fragmented_mp4", true, ""},
    {"slideshow_mp4", false, "Keyframes 16.6 s apart"},
    {"slideshow_mkv", false, "Keyframes 16.6 s apart"},
    {"still_with_sound", false, "Keyframes 6.0 s apart"},
    {"h264_bframes", false, "Uses B-frames"},
};

std::string said(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

bool anyDamage(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (line.find("damaged") != std::string::npos || line.find("ends early") != std::string::npos)
      return true;
  return false;
}

// The pictures a reader of `path` hands out, in seconds from the first:
// decoded, or compressed (the shown units, in time order).
std::vector<double> readerTimes(const std::string& path, bool decoded, bool* damaged) {
  std::vector<double> times;
  std::unique_ptr<os::MediaReader> reader;
  if (os::failed(openSourceReader(path, reader))) return times;
  const int video = reader->defaultStream(os::MediaKind::video);
  if (os::failed(decoded ? reader->selectVideo(video, {}) : reader->selectCompressed(video, false)))
    return times;
  os::MediaSample sample;
  for (os::ReadStatus s; (s = reader->read(sample)) != os::ReadStatus::endOfStream;) {
    if (s == os::ReadStatus::failed) {
      *damaged = true;
      continue;
    }
    if (s != os::ReadStatus::sample || sample.discard) continue;
    times.push_back(static_cast<double>(sample.timeUs) / 1e6);
  }
  std::sort(times.begin(), times.end());
  for (std::size_t i = times.size(); i-- > 0;) times[i] -= times.front();
  *damaged = *damaged || reader->damage().any();
  return times;
}

void expectSameTimes(const std::vector<double>& got, const std::vector<double>& shown,
                     double tolerance) {
  ASSERT_EQ(got.size(), shown.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], shown[i], tolerance) << "picture " << i;
}

TEST(Timeline, EveryModeShowsWhatFfmpegShows) {
  testing::LogCapture logs("timeline");
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.fixture);
    HALVIT_FIXTURE_OR_SKIP(path, row.fixture);
    double end = 0;
    const std::vector<double> shown = mediatest::ffmpegPictureTimes(path, &end);
    ASSERT_FALSE(shown.empty());

    // The reader: every picture shown, at its time, decoded and compressed;
    // nothing damaged.
    for (const bool decoded : {true, false}) {
      SCOPED_TRACE(decoded ? "decoded" : "compressed");
      bool damaged = false;
      expectSameTimes(readerTimes(path, decoded, &damaged), shown, 0.0015);
      EXPECT_FALSE(damaged);
    }

    // The probe: the length shown (where the file gives one: a WebM written
    // to a pipe does not), its verdict and why, and no damage.
    const VideoFileProbe probe = probeVideoFile(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    if (probe.durationMs > 0 || mediatest::ffprobeShown(path).seconds > 0)
      EXPECT_NEAR(static_cast<double>(probe.durationMs) / 1000, end, 0.05);
    EXPECT_EQ(probe.passthrough, row.passthrough) << said(probe.issues);
    if (*row.issue)
      EXPECT_NE(said(probe.issues).find(row.issue), std::string::npos) << said(probe.issues);
    if (std::string(row.fixture) != "h264_bframes") EXPECT_FALSE(probe.bFrames);
    EXPECT_FALSE(anyDamage(probe.warnings)) << said(probe.warnings);

    // The transcode: each picture at its time, held at the output's rate
    // where the next comes later, to its end (and on under the sound); a
    // file that streams as it is, with nothing said of damage.
    const std::string out = (fs::path(mediatest::fixtureFolder()) /
                             (std::string(row.fixture) + ".timeline.mp4"))
                                .string();
    const TranscodeResult result = transcodeVideoFile(path, out, "h264", nullptr, nullptr);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_FALSE(anyDamage(result.notes)) << said(result.notes);
    double writtenEnd = 0;
    const std::vector<double> written = mediatest::ffmpegPictureTimes(out, &writtenEnd);
    ASSERT_GE(written.size(), shown.size());
    std::size_t next = 0;
    for (const double t : shown) {
      while (next < written.size() && written[next] < t - 0.0015) ++next;
      ASSERT_LT(next, written.size()) << "no picture written at " << t << " s";
      EXPECT_NEAR(written[next], t, 0.0015);
    }
    double widest = 0;
    for (std::size_t i = 1; i < written.size(); ++i)
      widest = std::max(widest, written[i] - written[i - 1]);
    // At the file's own rate, or a frame a second for a still.
    EXPECT_LE(widest, 1.0015) << "a picture held without being written again";
    const VideoFileProbe writtenProbe = probeVideoFile(out);
    EXPECT_NEAR(static_cast<double>(writtenProbe.durationMs) / 1000,
                std::max(end, static_cast<double>(probe.durationMs) / 1000), 0.1);
    EXPECT_TRUE(writtenProbe.passthrough) << said(writtenProbe.issues);
  }
  EXPECT_TRUE(logs.settledLines("is damaged").empty());
}

// Playback paces each picture at its time as FFmpeg shows it, a pass lasts
// what the file shows, and a gap in time is not said to be damage: decoded,
// and passed through where the probe allows it, side by side.
TEST(Timeline, PlaybackPacesWhatFfmpegShows) {
  const struct {
    const char* fixture;
    std::string codec;
  } cases[] = {{"edits_two_key", "h264"},   {"edits_two_key", ""},
               {"edits_three", ""},         {"edits_dwell", ""},
               {"ts_restart", "h264"},      {"ts_restart", ""},
               {"ts_jump_forward", "h264"}, {"ts_jump_back", ""},
               {"screen_pause_mkv", "h264"}, {"screen_pause_webm", ""}};
  testing::LogCapture logs("timeline-playback");
  struct Played {
    std::string path;
    std::vector<double> shown;
    double end = 0;
    bool started = false;
    std::vector<std::int64_t> due;
    std::vector<std::int64_t> late;  // how long after its due time each was handed on
  };
  std::vector<Played> played(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    HALVIT_FIXTURE_OR_SKIP(path, cases[i].fixture);
    played[i].path = path;
    played[i].shown = mediatest::ffmpegPictureTimes(path, &played[i].end);
  }
  std::vector<std::thread> players;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    players.emplace_back([&codec = cases[i].codec, &result = played[i]] {
      auto capture = openVideoFileCapture(result.path, codec);
      std::mutex mutex;
      const auto record = [&](std::int64_t dueUs) {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        std::lock_guard<std::mutex> lock(mutex);
        result.due.push_back(dueUs);
        result.late.push_back(now - dueUs);
      };
      capture->setEncodedCallback([&](const std::shared_ptr<const EncodedAccessUnit>&,
                                      std::int64_t dueUs) { record(dueUs); });
      capture->setNv12Callback([&](const std::uint8_t*, int, const std::uint8_t*, int, int, int,
                                   std::int64_t dueUs) { record(dueUs); });
      result.started = capture->start();
      if (!result.started) return;
      // A pass and the next one's first picture: the pass's length, plus a
      // busy machine's worth.
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<int>(result.end * 1000)) + 20s;
      while (std::chrono::steady_clock::now() < until) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (result.due.size() > result.shown.size()) break;
        }
        std::this_thread::sleep_for(10ms);
      }
      capture->stop();
    });
  }
  for (std::thread& player : players) player.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Played& p = played[i];
    SCOPED_TRACE(std::string(cases[i].fixture) +
                 (cases[i].codec.empty() ? ", decoded" : ", passed through"));
    ASSERT_TRUE(p.started);
    const std::size_t frames = p.shown.size();
    ASSERT_GT(p.due.size(), frames);
    // Each step to the next picture, the last to the next pass's first: the
    // file's own, never shorter. A picture handed on more than half a
    // second late (a busy machine) moves the timeline on by that much, as a
    // paused one does, so the step after it is longer.
    constexpr std::int64_t kNoMoveUs = 450000;
    for (std::size_t n = 1; n <= frames; ++n) {
      const double expected = n < frames ? p.shown[n] - p.shown[n - 1] : p.end - p.shown[n - 1];
      const double step = static_cast<double>(p.due[n] - p.due[n - 1]) / 1e6;
      EXPECT_GE(step, expected - 0.0015) << "picture " << n;
      if (p.late[n - 1] < kNoMoveUs) EXPECT_NEAR(step, expected, 0.0015) << "picture " << n;
    }
    const std::string name = fs::path(p.path).filename().string();
    EXPECT_TRUE(logs.settledLines("'" + name + "' is damaged").empty());
    EXPECT_TRUE(logs.settledLines("video file: '" + name + "': The file").empty());
  }
}

// A part an edit list cuts to between keyframes is judged wherever it lies:
// past the pictures the probe reads (its first 30 s), by the file's index.
TEST(Timeline, ACutBetweenKeyframesPastWhatTheProbeReadsIsFound) {
  HALVIT_FIXTURE_OR_SKIP(path, "edits_join_late");
  const VideoFileProbe probe = probeVideoFile(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_FALSE(probe.passthrough);
  EXPECT_NE(said(probe.issues).find("An edit list cuts at 32.00 s to a part that starts between "
                                    "keyframes: passed through, the wall could not decode 5 "
                                    "frame(s)"),
            std::string::npos)
      << said(probe.issues);
}

// A file whose only keyframes an edit list hides shows none: the probe
// gives no spacing between keyframes it never shows.
TEST(Timeline, NoKeyframeShownGivesNoSpacing) {
  HALVIT_FIXTURE_OR_SKIP(path, "edit_h264_between");
  const VideoFileProbe probe = probeVideoFile(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_TRUE(probe.noKeyframeShown);
  EXPECT_EQ(probe.keyframeIntervalSec, 0);
  EXPECT_FALSE(probe.keyframeAtLeast);
  EXPECT_FALSE(probe.passthrough);
  HALVIT_FIXTURE_OR_SKIP(shownKey, "edit_h264_key");
  EXPECT_FALSE(probeVideoFile(shownKey).noKeyframeShown);
}

}  // namespace
}  // namespace halvit
