// What a file trimmed by an edit list shows is what plays: the frames it
// hides before its start are decoded where the pictures after them need
// them and never shown, and a pass lasts what the file shows, in the probe,
// the reader's pictures, playback passed through and decoded, with and
// without sound, and the transcode. Each file is red where it is hidden and
// blue where it shows; ffprobe says what a player shows of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/playback_clock.h"
#include "media/probe_video_file.h"
#include "media/source_reader.h"
#include "media/transcoder.h"
#include "media/video_file_capture.h"
#include "media_fixtures.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A picture whose centre is red: BT.601's red has V near 240, blue near 110.
bool redAtCentre(const std::uint8_t* uv, int uvStride, int width, int height) {
  return uv[static_cast<std::size_t>(height / 4) * uvStride + (width / 4) * 2 + 1] > 180;
}

struct Row {
  const char* fixture;
  bool passthrough;  // the shown picture starts on a keyframe
};

const Row kRows[] = {
    {"edit_h264_key", true},
    {"edit_h264_after", false},
    {"edit_h264_between", false},
    {"edit_av1_between", false},
};

// One playback of `path`: every picture handed on with its due time and
// whether it was red, until `count` came.
struct Played {
  std::string failure;
  std::vector<std::int64_t> due;
  std::vector<bool> keyframe;
  int red = 0;
};

Played play(const std::string& path, const std::string& codec, bool sound, std::size_t count) {
  Played result;
  auto capture = openVideoFileCapture(path, codec);
  std::unique_ptr<IAudioSource> audio;
  if (sound && (!(audio = capture->createAudioSource()) || !audio->start())) {
    result.failure = "no sound";
    return result;
  }
  std::mutex mutex;
  capture->setEncodedCallback(
      [&](const std::shared_ptr<const EncodedAccessUnit>& unit, std::int64_t dueUs) {
        std::lock_guard<std::mutex> lock(mutex);
        result.due.push_back(dueUs);
        result.keyframe.push_back(unit->keyframe);
      });
  capture->setNv12Callback([&](const std::uint8_t*, int, const std::uint8_t* uv, int uvStride,
                               int width, int height, std::int64_t dueUs) {
    std::lock_guard<std::mutex> lock(mutex);
    result.due.push_back(dueUs);
    result.keyframe.push_back(false);
    if (redAtCentre(uv, uvStride, width, height)) ++result.red;
  });
  if (!capture->start()) {
    result.failure = "no start";
    return result;
  }
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (result.due.size() >= count) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  capture->stop();
  std::lock_guard<std::mutex> lock(mutex);
  return result;
}

TEST(EditList, APassShowsAndLastsWhatTheFileShows) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.fixture);
    HALVIT_FIXTURE_OR_SKIP(path, row.fixture);
    const mediatest::FfprobeShown shown = mediatest::ffprobeShown(path);
    ASSERT_GT(shown.frames, 0);
    const auto n = static_cast<std::size_t>(shown.frames);

    // The probe: the shown length, and passthrough only where the shown
    // picture starts on a keyframe; else why not.
    const VideoFileProbe probe = probeVideoFile(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_NEAR(static_cast<double>(probe.durationMs) / 1000, shown.seconds, 0.045);
    EXPECT_EQ(probe.passthrough, row.passthrough);
    if (!row.passthrough) {
      ASSERT_FALSE(probe.issues.empty());
      EXPECT_NE(probe.issues.back().find("An edit list hides the first"), std::string::npos)
          << probe.issues.back();
    }

    // The reader's pictures: as many as are shown, none of them hidden.
    std::unique_ptr<os::MediaReader> reader;
    ASSERT_TRUE(os::succeeded(openSourceReader(path, reader)));
    const int video = reader->defaultStream(os::MediaKind::video);
    ASSERT_TRUE(os::succeeded(reader->selectVideo(video, {})));
    int pictures = 0;
    int red = 0;
    std::int64_t first = -1;
    os::MediaSample sample;
    for (os::ReadStatus s; (s = reader->read(sample)) != os::ReadStatus::endOfStream;) {
      ASSERT_NE(s, os::ReadStatus::failed);
      if (s != os::ReadStatus::sample) continue;
      if (first < 0) first = sample.timeUs - reader->startUs();
      ++pictures;
      if (redAtCentre(sample.data.data() + sample.uvOffset, sample.uvStride, sample.width,
                      sample.height))
        ++red;
    }
    EXPECT_EQ(pictures, shown.frames);
    EXPECT_EQ(red, 0);
    EXPECT_EQ(first, 0);

    // Playback, side by side: decoded and (where the probe allows it) passed
    // through, with the picture alone and with its sound. Two passes and the
    // third's first picture each.
    struct Mode {
      std::string codec;
      bool sound;
      Played played;
    };
    std::vector<Mode> modes = {{"", false, {}}, {"", true, {}}};
    if (row.passthrough) {
      const std::string codec = probe.videoCodecId;
      modes.push_back({codec, false, {}});
      modes.push_back({codec, true, {}});
    }
    std::vector<std::thread> players;
    for (Mode& m : modes)
      players.emplace_back([&m, &path, n] { m.played = play(path, m.codec, m.sound, 2 * n + 1); });
    for (std::thread& t : players) t.join();
    for (const Mode& m : modes) {
      SCOPED_TRACE((m.codec.empty() ? "decoded" : "passed through") +
                   std::string(m.sound ? ", with sound" : ", picture alone"));
      ASSERT_EQ(m.played.failure, "");
      ASSERT_GT(m.played.due.size(), 2 * n);
      EXPECT_EQ(m.played.red, 0);
      for (std::size_t pass = 0; pass < 2; ++pass) {
        // A pass is the shown frames, lasting the shown length: to the frame
        // with the picture alone, to a sound frame (21 ms) with the sound.
        const std::int64_t length = m.played.due[(pass + 1) * n] - m.played.due[pass * n];
        EXPECT_NEAR(static_cast<double>(length) / 1e6, shown.seconds, m.sound ? 0.03 : 0.002)
            << "pass " << pass + 1;
        if (!m.codec.empty()) {
          EXPECT_TRUE(m.played.keyframe[pass * n]) << "pass " << pass + 1;
        }
      }
    }

    // The transcode writes what is shown.
    const std::string out =
        (fs::path(mediatest::fixtureFolder()) / (std::string(row.fixture) + ".out.mp4")).string();
    const TranscodeResult result = transcodeVideoFile(path, out, "h264", nullptr, nullptr);
    ASSERT_TRUE(result.ok) << result.error;
    const mediatest::FfprobeShown written = mediatest::ffprobeShown(out);
    EXPECT_EQ(written.frames, shown.frames);
    EXPECT_NEAR(written.seconds, shown.seconds, 0.05);
    const mediatest::ShownPicture picture = mediatest::ffmpegShownPicture(out);
    ASSERT_GT(picture.width, 0);
    const std::vector<int> centre = picture.at(picture.width / 2, picture.height / 2);
    EXPECT_GT(centre[2], 200) << "blue, not red: " << centre[0] << "," << centre[1] << ","
                              << centre[2];
    EXPECT_LT(centre[0], 60);
  }
}

}  // namespace
}  // namespace halvit
