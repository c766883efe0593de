// What a file's reader finds damaged or missing after the header is said in
// every mode that reads the file, with where and how much: the probe, its
// playback passed through and decoded for a live encode, and the transcode.
// A table of damage kinds, each checked against what ffprobe reads of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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

}  // namespace
}  // namespace halvit
