// What a file's reader finds damaged or missing after the header is said in
// every mode that reads the file, with where and how much: the probe, its
// playback passed through and decoded for a live encode, and the transcode.
// A table of damage kinds, each checked against what ffprobe reads of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/playback_clock.h"
#include "media/probe_video_file.h"
#include "media/transcoder.h"
#include "media/video_file_capture.h"
#include "media_fixtures.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double kFrameSeconds = 0.04;  // the fixtures' 25 fps

// What a reader of the file finds, as ffprobe reads it: the picture's
// widest gap (where it starts, and the frames it holds), or where its data
// stops against the length the file gives.
struct Expected {
  bool gap = false;
  double at = 0;
  int frames = 0;
  double length = 0;  // the file's length, for data that stops early
};

Expected ffprobeDamage(const std::string& path) {
  Expected e;
  std::string packets;
  std::string length;
  if (mediatest::runProgram({"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-show_entries",
                             "packet=pts_time", "-of", "csv=p=0", path},
                            &packets) != 0 ||
      mediatest::runProgram({"ffprobe", "-v", "quiet", "-show_entries",
                             "format=duration,start_time", "-of", "csv=p=0", path},
                            &length) != 0)
    return e;
  std::vector<double> times;
  std::istringstream lines(packets);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) times.push_back(std::stod(line));
  std::sort(times.begin(), times.end());
  const double start = std::stod(length.substr(0, length.find(',')));
  e.length = std::stod(length.substr(length.find(',') + 1));
  for (std::size_t i = 1; i < times.size(); ++i) {
    const double gap = times[i] - times[i - 1] - kFrameSeconds;
    if (gap > kFrameSeconds / 2 && (!e.gap || gap > e.frames * kFrameSeconds)) {
      e.gap = true;
      e.at = times[i - 1] + kFrameSeconds - start;
      e.frames = static_cast<int>(std::lround(gap / kFrameSeconds));
    }
  }
  if (!e.gap && !times.empty()) e.at = times.back() + kFrameSeconds - start;
  return e;
}

// The damage said in `text`, when it says one: where, and the frames.
struct Said {
  bool found = false;
  double at = 0;
  int frames = 0;
  double length = 0;
};

Said saidIn(const std::string& text, bool gap) {
  static const std::regex damaged(
      R"(The file is damaged from ([0-9.]+) s: ([0-9]+) frame\(s\) of its picture \(([0-9.]+) s\) could not be read and were left out\.)");
  static const std::regex early(
      R"(The file ends early, at ([0-9.]+) s of the ([0-9.]+) s it gives: the last ([0-9.]+) s \(([0-9]+) frame\(s\)\) are missing\.)");
  Said said;
  std::smatch m;
  if (gap && std::regex_search(text, m, damaged)) {
    said = {true, std::stod(m[1]), std::stoi(m[2]), 0};
  } else if (!gap && std::regex_search(text, m, early)) {
    said = {true, std::stod(m[1]), std::stoi(m[4]), std::stod(m[2])};
  }
  return said;
}

void expectSaid(const std::string& mode, const std::string& text, const Expected& e) {
  SCOPED_TRACE(mode);
  const Said said = saidIn(text, e.gap);
  ASSERT_TRUE(said.found) << text;
  EXPECT_NEAR(said.at, e.at, 0.05) << text;
  EXPECT_NEAR(said.frames, e.gap ? e.frames : (e.length - e.at) / kFrameSeconds, 1.5) << text;
  if (!e.gap) EXPECT_NEAR(said.length, e.length, 0.05) << text;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

TEST(DamagedFiles, WhatIsFoundDamagedIsSaidInEveryMode) {
  const char* kinds[] = {"damaged_cluster_cut", "damaged_box_cut", "damaged_bad_lace",
                         "damaged_lost_run"};
  testing::LogCapture logs("damaged-files");
  struct Case {
    std::string path;
    Expected expected;
  };
  std::vector<Case> cases;
  for (const char* kind : kinds) {
    HALVIT_FIXTURE_OR_SKIP(path, kind);
    cases.push_back({path, ffprobeDamage(path)});
  }
  // Played through one pass each, passed through and decoded, side by side.
  std::vector<std::unique_ptr<ICapture>> captures;
  for (const Case& c : cases) {
    for (const std::string codec : {"h264", ""}) {
      captures.push_back(openVideoFileCapture(c.path, codec));
      ASSERT_TRUE(captures.back()->start()) << c.path;
    }
  }
  for (const Case& c : cases) {
    const std::string name = fs::path(c.path).filename().string();
    SCOPED_TRACE(name);
    const Expected& e = c.expected;
    ASSERT_GT(e.at, 0.5);

    const VideoFileProbe probe = probeVideoFile(c.path);
    EXPECT_TRUE(probe.ok) << probe.error;
    expectSaid("probe", joined(probe.warnings), e);
    // Where the data stops early, that is how long the file plays.
    if (!e.gap) EXPECT_NEAR(static_cast<double>(probe.durationMs) / 1000, e.at, 0.05);

    const std::string out = (fs::path(mediatest::fixtureFolder()) / (name + ".out.mp4")).string();
    const TranscodeResult result = transcodeVideoFile(c.path, out, "h264", nullptr, nullptr);
    EXPECT_TRUE(result.ok) << result.error;
    expectSaid("transcode", joined(result.notes), e);
  }
  // Each playback says it at the end of its first pass, once.
  logs.waitForLines("looped - pass 2", captures.size(), 30s);
  for (auto& capture : captures) capture->stop();
  for (const Case& c : cases) {
    const std::string name = fs::path(c.path).filename().string();
    SCOPED_TRACE(name);
    const auto said = logs.settledLines("video file: '" + name + "': The file ");
    EXPECT_EQ(said.size(), 2u) << "once passed through, once decoded, and nothing else: "
                               << ::testing::PrintToString(said);
    for (const std::string& line : said) expectSaid("playback", line, c.expected);
  }
}

// What ffmpeg's own decode of a file (on one thread) logs with `args` (its
// stream and filters), and where the file starts, which its times count from.
struct FfmpegDecode {
  std::string log;
  double start = 0;
};

FfmpegDecode ffmpegDecode(const std::string& path, const std::string& args) {
  FfmpegDecode decode;
  std::string start;
  mediatest::runProgram({"sh", "-c",
                         "ffmpeg -nostdin -v info -threads 1 -i '" + path + "' " + args +
                             " -f null - 2>&1"},
                        &decode.log);
  mediatest::runProgram(
      {"ffprobe", "-v", "quiet", "-show_entries", "format=start_time", "-of", "csv=p=0", path},
      &start);
  decode.start = std::atof(start.c_str());
  return decode;
}

// Damage inside frames: every unit reads, and some decode with errors that
// the decoder patches over. Every mode that decodes the picture says where
// the first is and how many, as ffmpeg's own decode finds them (it says
// "corrupt decoded frame" for each, before the frame's own line).
TEST(DamagedFiles, DamageInsideFramesIsSaidWhereThePictureIsDecoded) {
  HALVIT_FIXTURE_OR_SKIP(path, "damaged_flipped_bits");
  const std::string name = fs::path(path).filename().string();
  const FfmpegDecode decode = ffmpegDecode(path, "-vf showinfo");
  std::vector<double> patched;  // the times of the frames ffmpeg decoded with errors
  bool corrupt = false;
  std::istringstream lines(decode.log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("corrupt decoded frame") != std::string::npos) corrupt = true;
    const auto at = line.find("pts_time:");
    if (at == std::string::npos) continue;
    if (corrupt) patched.push_back(std::stod(line.substr(at + 9)) - decode.start);
    corrupt = false;
  }
  ASSERT_FALSE(patched.empty()) << decode.log;

  static const std::regex said(
      R"(The file is damaged from ([0-9.]+) s: ([0-9]+) frame\(s\) of its picture hold damaged data and play as far as they decode\.)");
  const auto expectSaidInside = [&](const std::string& mode, const std::string& text) {
    SCOPED_TRACE(mode);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, said)) << text;
    EXPECT_NEAR(std::stod(m[1]), patched.front(), 0.005) << text;
    EXPECT_EQ(std::stoi(m[2]), static_cast<int>(patched.size())) << text;
  };

  testing::LogCapture logs("damage-inside");
  auto capture = openVideoFileCapture(path, "");
  ASSERT_TRUE(capture->start());
  const std::string out = (fs::path(mediatest::fixtureFolder()) / (name + ".out.mp4")).string();
  const TranscodeResult result = transcodeVideoFile(path, out, "h264", nullptr, nullptr);
  EXPECT_TRUE(result.ok) << result.error;
  expectSaidInside("transcode", joined(result.notes));
  logs.waitForLines("looped - pass 2", 1, 30s);
  capture->stop();
  const auto logged = logs.settledLines("video file: '" + name + "': The file ");
  ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
  expectSaidInside("playback", logged[0]);
}

// Damage to the sound alone: ten sound units that read and do not decode,
// under a whole picture. The probe, the transcode and the sound's playback
// say where the sound's gap starts and how long it is, as ffmpeg's own
// decode of the sound leaves it; the picture's playback says nothing.
TEST(DamagedFiles, DamageToTheSoundAloneIsSaidInEveryMode) {
  HALVIT_FIXTURE_OR_SKIP(path, "damaged_sound_units");
  const std::string name = fs::path(path).filename().string();
  const FfmpegDecode decode = ffmpegDecode(path, "-map 0:a -af ashowinfo");
  // The widest stretch between the sound frames ffmpeg decoded.
  double gapAt = 0;
  double gapSeconds = 0;
  double end = -1;
  std::istringstream lines(decode.log);
  static const std::regex frame(R"(pts_time:([0-9.]+) .* rate:([0-9]+) nb_samples:([0-9]+))");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, frame)) continue;
    const double at = std::stod(m[1]) - decode.start;
    if (end >= 0 && at - end > gapSeconds) {
      gapAt = end;
      gapSeconds = at - end;
    }
    end = at + std::stod(m[3]) / std::stod(m[2]);
  }
  ASSERT_GT(gapSeconds, 0.1) << decode.log;

  static const std::regex said(
      R"(The file is damaged from ([0-9.]+) s: ([0-9.]+) s of its sound could not be read and was left out\.)");
  const auto expectSaidSound = [&](const std::string& mode, const std::string& text) {
    SCOPED_TRACE(mode);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, said)) << text;
    EXPECT_NEAR(std::stod(m[1]), gapAt, 0.01) << text;
    EXPECT_NEAR(std::stod(m[2]), gapSeconds, 0.01) << text;
    EXPECT_EQ(text.find("of its picture"), std::string::npos) << text;
  };

  testing::LogCapture logs("damaged-sound");
  auto capture = openVideoFileCapture(path, "h264");
  auto sound = capture->createAudioSource();
  ASSERT_NE(sound, nullptr);
  ASSERT_TRUE(sound->start());
  ASSERT_TRUE(capture->start());
  const VideoFileProbe probe = probeVideoFile(path);
  EXPECT_TRUE(probe.passthrough) << joined(probe.issues);
  expectSaidSound("probe", joined(probe.warnings));
  const std::string out = (fs::path(mediatest::fixtureFolder()) / (name + ".out.mp4")).string();
  const TranscodeResult result = transcodeVideoFile(path, out, "h264", nullptr, nullptr);
  EXPECT_TRUE(result.ok) << result.error;
  expectSaidSound("transcode", joined(result.notes));
  logs.waitForLines("looped - pass 2", 1, 30s);
  capture->stop();
  sound->stop();
  EXPECT_TRUE(logs.settledLines("video file: '" + name + "': The file ").empty());
  const auto logged = logs.settledLines("video file audio: '" + name + "': The file ");
  ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
  expectSaidSound("playback", logged[0]);
}

}  // namespace
}  // namespace halvit
