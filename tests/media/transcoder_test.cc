// Transcodes of real files made at test time, checked with ffprobe: codec,
// profile, size, duration and audio; several jobs on one decode; cancel; the
// output folder's errors; the GPU pass and its CPU retry; the AV1 path's
// files decoded by dav1d and libaom through the ffmpeg tool.
#include "media/transcoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "media/probe_video_file.h"
#include "media/transcode_av1.h"
#include "os/mp4_sink_writer.h"
#include "media_fixtures.h"
#include "os/d3d11.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Probed {
  bool ok = false;
  std::string videoCodec, profile, audioCodec;
  int width = 0, height = 0, hasBFrames = -1, channels = 0, sampleRate = 0, audioKbps = 0;
  double duration = 0, frameRate = 0;
  int videoFrames = 0;
  std::string colourPrimaries, colourTransfer, colourMatrix, colourRange;
};

Probed probe(const std::string& path) {
  std::string text;
  Probed p;
  if (mediatest::runProgram({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                             "stream=codec_type,codec_name,profile,width,height,has_b_frames,"
                             "channels,sample_rate,bit_rate,avg_frame_rate,nb_read_frames,"
                             "color_primaries,color_transfer,color_space,color_range:"
                             "format=duration",
                             "-of", "json", path},
                            &text) != 0)
    return p;
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return p;
  p.ok = true;
  p.duration = std::stod(j["format"].value("duration", "0"));
  for (const json& s : j["streams"]) {
    if (s["codec_type"] == "video") {
      p.videoCodec = s.value("codec_name", "");
      p.profile = s.value("profile", "");
      p.width = s.value("width", 0);
      p.height = s.value("height", 0);
      p.hasBFrames = s.value("has_b_frames", -1);
      p.videoFrames = std::stoi(s.value("nb_read_frames", "0"));
      p.colourPrimaries = s.value("color_primaries", "");
      p.colourTransfer = s.value("color_transfer", "");
      p.colourMatrix = s.value("color_space", "");
      p.colourRange = s.value("color_range", "");
      const std::string rate = s.value("avg_frame_rate", "0/1");
      const auto slash = rate.find('/');
      const double den = std::stod(rate.substr(slash + 1));
      p.frameRate = den > 0 ? std::stod(rate.substr(0, slash)) / den : 0;
    } else if (s["codec_type"] == "audio") {
      p.audioCodec = s.value("codec_name", "");
      p.channels = s.value("channels", 0);
      p.sampleRate = std::stoi(s.value("sample_rate", "0"));
      p.audioKbps = std::stoi(s.value("bit_rate", "0")) / 1000;
    }
  }
  return p;
}

class Transcoder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("halvit-transcode-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    os::d3d11sim::reset();
  }
  void TearDown() override {
    os::d3d11sim::reset();
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  std::string out(const std::string& name) const { return (dir_ / name).string(); }
  // `input` transcoded to "<stem>-<codec>.mp4": the result, and ffprobe's
  // view of the output when there is one.
  std::pair<TranscodeResult, Probed> transcodeTo(const std::string& input, const std::string& stem,
                                                 const std::string& codec) {
    const std::string output = out(stem + "-" + codec + ".mp4");
    TranscodeResult r = transcodeVideoFile(input, output, codec, nullptr, &cancel_);
    const Probed written = r.ok ? probe(output) : Probed{};
    return {std::move(r), written};
  }
  std::vector<fs::path> partials() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.path().string().find(".partial") != std::string::npos) found.push_back(e.path());
    return found;
  }
  static void useOneGpu() {
    os::DxgiAdapterDesc a;
    a.description = "Test GPU";
    a.vendorId = 0x10de;
    a.deviceId = 0x2684;
    a.luid = 0x42;
    os::d3d11sim::setAdapters({a});
  }
  fs::path dir_;
  std::atomic<bool> cancel_{false};
};

TEST_F(Transcoder, H264HighWithAacFromAFileWithAudio) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_aac");
  testing::LogCapture log("transcode-cpu");
  std::vector<double> seen;
  TranscodeProgress progress = [&](double f) { seen.push_back(f); };
  const TranscodeResult r = transcodeVideoFile(input, out("a.mp4"), "h264", &progress, &cancel_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.error.empty());
  EXPECT_TRUE(r.notes.empty());
  const Probed p = probe(out("a.mp4"));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.videoCodec, "h264");
  EXPECT_EQ(p.profile, "High");
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  EXPECT_EQ(p.hasBFrames, 0);
  EXPECT_EQ(p.videoFrames, 60);
  EXPECT_NEAR(p.duration, 2.0, 0.1);
  // The source's mono 44.1 kHz sound keeps its rate and its one channel, at
  // the mono AAC rate of 128 kbit/s (192 for stereo).
  EXPECT_EQ(p.audioCodec, "aac");
  EXPECT_EQ(p.channels, 1);
  EXPECT_EQ(p.sampleRate, 44100);
  EXPECT_GT(p.audioKbps, 96);
  EXPECT_LE(p.audioKbps, 160);
  EXPECT_TRUE(partials().empty());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 1.0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1.0), 1);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LE(seen[seen.size() - 2], 0.99);
  EXPECT_EQ(log.count("transcode: no GPU to work on - decoding on the CPU"), 1);
  EXPECT_EQ(log.count("transcode: 'h264_aac.mp4' -> 320x240@30 H.264 High, 1000kbps, gop=30, "
                      "software encoder, frames in system memory, audio=aac"),
            1);
  EXPECT_EQ(log.count("transcode: done, 60 frames -> 'a.mp4'"), 1);
}

// The default picture and sound are re-encoded, not the first tracks (a
// 160x90 preview; a near-silent 48 kHz mono tone).
TEST_F(Transcoder, TheDefaultTracksAreReencoded) {
  const struct {
    const char* fixture;
    int width, height, sampleRate, channels;
  } cases[] = {{"default_tracks_mkv", 1280, 720, 44100, 2},
               {"default_tracks_mp4", 1280, 720, 44100, 2},
               // Defaults no decoder takes, or that give nothing: the next
               // tracks that decode.
               {"undecodable_defaults_mkv", 320, 180, 48000, 1},
               {"damaged_defaults_mkv", 320, 180, 48000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    HALVIT_FIXTURE_OR_SKIP(input, c.fixture);
    const TranscodeResult r = transcodeVideoFile(input, out("d.mp4"), "h264", nullptr, &cancel_);
    ASSERT_TRUE(r.ok) << r.error;
    const Probed p = probe(out("d.mp4"));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    EXPECT_EQ(p.audioCodec, "aac");
    EXPECT_EQ(p.sampleRate, c.sampleRate);
    EXPECT_EQ(p.channels, c.channels);
  }
}

TEST_F(Transcoder, BFramesSourceBecomesAStreamWithoutThem) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_bframes");
  // Any codec text other than exactly "av1" means H.264.
  const TranscodeResult r = transcodeVideoFile(input, out("b.mp4"), "AV1", nullptr, &cancel_);
  ASSERT_TRUE(r.ok) << r.error;
  const Probed p = probe(out("b.mp4"));
  EXPECT_EQ(p.videoCodec, "h264");
  EXPECT_EQ(p.hasBFrames, 0);
  EXPECT_EQ(p.width, 160);
  EXPECT_EQ(p.audioCodec, "");
}

TEST_F(Transcoder, RotatedPictureStandsUpright) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_rotated");
  const TranscodeResult r = transcodeVideoFile(input, out("r.mp4"), "", nullptr, &cancel_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.notes, (std::vector<std::string>{"Turned 90 degrees to stand upright."}));
  const Probed p = probe(out("r.mp4"));
  EXPECT_EQ(p.width, 120);
  EXPECT_EQ(p.height, 160);
  // The white square of the stored picture's top-left corner is at the top
  // right once turned clockwise.
  std::string gray;
  ASSERT_EQ(mediatest::runProgram({"ffmpeg", "-v", "error", "-i", out("r.mp4"), "-frames:v", "1",
                                   "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                                  &gray),
            0);
  ASSERT_EQ(gray.size(), 120u * 160u);
  const auto at = [&](int x, int y) { return static_cast<unsigned char>(gray[y * 120 + x]); };
  EXPECT_GT(at(110, 10), 200);
  EXPECT_LT(at(10, 10), 50);
  EXPECT_LT(at(110, 150), 50);
}

// Every way a display matrix can turn or mirror a picture: the output shows
// what ffmpeg shows of the source, quadrant for quadrant.
TEST_F(Transcoder, TurnedAndMirroredPicturesComeOutAsFfmpegShowsThem) {
  for (const char* fixture : {"h264_quadrants_hflip", "h264_quadrants_vflip",
                              "h264_quadrants_transpose", "h264_quadrants_antitranspose",
                              "h264_quadrants_rotated"}) {
    SCOPED_TRACE(fixture);
    HALVIT_FIXTURE_OR_SKIP(input, fixture);
    const std::string output = out(std::string(fixture) + ".mp4");
    const TranscodeResult r = transcodeVideoFile(input, output, "", nullptr, &cancel_);
    ASSERT_TRUE(r.ok) << r.error;
    const mediatest::ShownPicture meant = mediatest::ffmpegShownPicture(input);
    const mediatest::ShownPicture made = mediatest::ffmpegShownPicture(output);
    ASSERT_GT(meant.width, 0);
    ASSERT_EQ(made.width, meant.width);
    ASSERT_EQ(made.height, meant.height);
    for (int q = 0; q < 4; ++q) {
      const int x = meant.width / 4 + q % 2 * meant.width / 2;
      const int y = meant.height / 4 + q / 2 * meant.height / 2;
      const std::vector<int> a = meant.at(x, y);
      const std::vector<int> b = made.at(x, y);
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(b[c], a[c], 40) << "quadrant " << q << " channel " << c;
    }
  }
}

// A picture thinner than the encoders' smallest side is padded to it with
// black, keeping its shape, not stretched.
TEST_F(Transcoder, AThinPictureIsPaddedNotStretched) {
  HALVIT_FIXTURE_OR_SKIP(input, "thin_80x1");  // red
  const TranscodeResult r = transcodeVideoFile(input, out("thin.mp4"), "", nullptr, &cancel_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         "Padded with black from 80x1 to 80x16: the encoders take no side under "
                         "16 pixels."}));
  const mediatest::ShownPicture made = mediatest::ffmpegShownPicture(out("thin.mp4"));
  ASSERT_EQ(made.width, 80);
  ASSERT_EQ(made.height, 16);
  EXPECT_LT(made.at(40, 0)[0], 60) << "the top row is black";
  EXPECT_LT(made.at(40, 15)[0], 60) << "the bottom row is black";
  EXPECT_GT(made.at(40, 7)[0], 180) << "the picture is in the middle";
  EXPECT_LT(made.at(40, 7)[1], 80);
}

TEST_F(Transcoder, HighFrameRateKeepsEveryOtherFrame) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_61fps");
  const TranscodeResult r = transcodeVideoFile(input, out("f.mp4"), "h264", nullptr, &cancel_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.notes, (std::vector<std::string>{"Frame rate reduced from 61 to 30.50 fps."}));
  const Probed p = probe(out("f.mp4"));
  EXPECT_NEAR(p.videoFrames, 31, 1);
  EXPECT_NEAR(p.frameRate, 30.5, 0.6);
}

TEST_F(Transcoder, TwoJobsShareOneDecode) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_aac");
  TranscodeJob big{out("big.mp4"), {}};
  big.options.maxLongSide = 240;
  TranscodeJob small{out("small.mp4"), {}};
  small.options.maxLongSide = 160;
  small.options.audio = false;
  small.options.minKbps = 300;
  int ones = 0;
  TranscodeProgress progress = [&](double f) { ones += f == 1.0; };
  const auto results = transcodeH264(input, {big, small}, &progress, &cancel_);
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0].ok) << results[0].error;
  ASSERT_TRUE(results[1].ok) << results[1].error;
  EXPECT_EQ(ones, 1);
  EXPECT_EQ(results[0].notes, (std::vector<std::string>{"Scaled from 320x240 to 240x180."}));
  EXPECT_EQ(results[1].notes, (std::vector<std::string>{"Scaled from 320x240 to 160x120."}));
  const Probed a = probe(out("big.mp4"));
  const Probed b = probe(out("small.mp4"));
  EXPECT_EQ(a.width, 240);
  EXPECT_EQ(a.height, 180);
  EXPECT_EQ(a.audioCodec, "aac");
  EXPECT_EQ(a.videoFrames, 60);
  EXPECT_EQ(b.width, 160);
  EXPECT_EQ(b.height, 120);
  EXPECT_EQ(b.audioCodec, "");
  EXPECT_EQ(b.videoFrames, 60);
  EXPECT_NEAR(b.duration, 2.0, 0.1);
}

TEST_F(Transcoder, CancelLeavesNoPartialFileAndTheOldOutput) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_aac");
  for (const char* codec : {"h264", "av1"}) {
    SCOPED_TRACE(codec);
    cancel_ = false;
    std::ofstream(out("c.mp4")) << "earlier output";
    std::ofstream(out("c.mp4.partial.mp4")) << "stale";
    bool sawOne = false;
    TranscodeProgress progress = [&](double f) {
      sawOne = sawOne || f == 1.0;
      if (f >= 0.2) cancel_ = true;
    };
    const TranscodeResult r = transcodeVideoFile(input, out("c.mp4"), codec, &progress, &cancel_);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.canceled);
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_FALSE(sawOne);
    // The AV1 path's audio side file goes too.
    EXPECT_TRUE(partials().empty());
    std::ifstream in(out("c.mp4"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier output");
  }
}

TEST_F(Transcoder, SuccessReplacesAnOutputAndAStalePartialFile) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_aac");
  std::ofstream(out("d.mp4")) << "earlier output";
  std::ofstream(out("d.mp4.partial.mp4")) << "stale";
  const TranscodeResult r = transcodeVideoFile(input, out("d.mp4"), "h264", nullptr, &cancel_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(probe(out("d.mp4")).videoCodec, "h264");
  EXPECT_TRUE(partials().empty());
}

TEST_F(Transcoder, MissingOrReadOnlyFolderIsOutputNotWritable) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_aac");
  const TranscodeResult missing =
      transcodeVideoFile(input, out("nowhere/e.mp4"), "h264", nullptr, &cancel_);
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.outputNotWritable);
  EXPECT_EQ(missing.error, "The output file could not be created (folder not found, 0x80070003).");
  // A folder the user may not write to; the superuser is refused only by
  // the kernel's own file systems.
  std::string denied = out("ro/e.mp4");
  fs::create_directories(dir_ / "ro");
  fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() == 0) denied = "/sys/halvit-transcode-test.mp4";
  const TranscodeResult ro = transcodeVideoFile(input, denied, "h264", nullptr, &cancel_);
  fs::permissions(dir_ / "ro", fs::perms::owner_all);
  EXPECT_FALSE(ro.ok);
  EXPECT_TRUE(ro.outputNotWritable) << ro.error;
  EXPECT_EQ(ro.error.rfind("The output file could not be created (", 0), 0u) << ro.error;
  EXPECT_NE(ro.error.find(", 0x8007000"), std::string::npos) << ro.error;
  EXPECT_TRUE(partials().empty());
}

TEST_F(Transcoder, InputsThatCannotBeTranscoded) {
  HALVIT_FIXTURE_OR_SKIP(audioOnly, "audio_only");
  HALVIT_FIXTURE_OR_SKIP(garbage, "garbage");
  EXPECT_EQ(transcodeVideoFile(audioOnly, out("x.mp4"), "h264", nullptr, &cancel_).error,
            "The file has no video track.");
  HALVIT_FIXTURE_OR_SKIP(empty, "empty");
  EXPECT_EQ(transcodeVideoFile(empty, out("x.mp4"), "h264", nullptr, &cancel_).error,
            "The file is empty (0 bytes).");
  const TranscodeResult r = transcodeVideoFile(garbage, out("y.mp4"), "h264", nullptr, &cancel_);
  EXPECT_EQ(r.error.rfind("This file cannot be played: it looks damaged or incomplete (0x", 0), 0u)
      << r.error;
  EXPECT_FALSE(fs::exists(out("x.mp4")));
  EXPECT_TRUE(partials().empty());
}

// One fault, one wording: a file that is not there, one that does not read
// as media, a picture track that gives no picture, and any file while the
// media library does not load are said by a transcode as the probe says them
// (and so as playing and streaming a file, and the window, which show the
// probe's words).
TEST_F(Transcoder, AFileThatCannotBeUsedIsSaidAsTheProbeSaysIt) {
  HALVIT_FIXTURE_OR_SKIP(garbage, "garbage");
  HALVIT_FIXTURE_OR_SKIP(good, "h264_aac");
  HALVIT_FIXTURE_OR_SKIP(noParameterSets, "h264_no_parameter_sets_mkv");
  const std::string module = out("not-a-module.so");
  std::ofstream(module) << "not a shared object\n";
  const struct {
    const char* name;
    std::string path;
    bool withoutLibrary;
    std::string words;  // how the error begins
  } cases[] = {
      {"not there", out("missing.mp4"), false, "The file could not be found or opened."},
      {"not media", garbage, false, "This file cannot be played: it looks damaged or incomplete (0x"},
      {"no picture", noParameterSets, false,
       "No picture could be decoded from the video track: its H.264 data looks damaged or "
       "incomplete."},
      {"no media library", good, true,
       "The media library (FFmpeg) did not load, so no video file can be read: " + module},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.withoutLibrary) ::setenv("HALVIT_MEDIA_IO_MODULE", module.c_str(), 1);
    const VideoFileProbe probe = probeVideoFile(c.path);
    const TranscodeResult r = transcodeVideoFile(c.path, out("w.mp4"), "h264", nullptr, &cancel_);
    ::unsetenv("HALVIT_MEDIA_IO_MODULE");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, probe.error);
    EXPECT_EQ(r.error.rfind(c.words, 0), 0u) << r.error;
  }
  EXPECT_TRUE(partials().empty());
}

TEST_F(Transcoder, RunsOnTheGpuWhenOneWorks) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_aac");
  useOneGpu();
  testing::LogCapture log("transcode-gpu");
  const TranscodeResult r = transcodeVideoFile(input, out("g.mp4"), "h264", nullptr, &cancel_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(probe(out("g.mp4")).profile, "High");
  EXPECT_EQ(log.count("transcode: on the GPU 'Test GPU', the fastest"), 1);
  EXPECT_EQ(log.count("hardware encoder, frames on the GPU, audio=aac"), 1);
  EXPECT_EQ(log.count("again on the CPU"), 0);
}

TEST_F(Transcoder, AGpuFailurePartwayIsRepeatedOnTheCpu) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_aac");
  useOneGpu();
  testing::LogCapture log("transcode-gpu-retry");
  // The GPU pass loses its device at the first frame.
  os::d3d11sim::failCalls(os::d3d11sim::Call::CreateTexture, os::DXGI_ERROR_DEVICE_REMOVED, 1);
  const TranscodeResult r = transcodeVideoFile(input, out("h.mp4"), "h264", nullptr, &cancel_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.notes.empty());
  EXPECT_EQ(probe(out("h.mp4")).videoFrames, 60);
  EXPECT_EQ(log.count("transcode: on the GPU 'Test GPU' failed (Encoding failed partway "
                      "(0x887A0005).) - again on the CPU"),
            1);
  EXPECT_EQ(log.count("software encoder, frames in system memory"), 1);
  EXPECT_TRUE(partials().empty());
}

TEST_F(Transcoder, AnUnwritableFolderOnTheGpuIsNotRetried) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_aac");
  useOneGpu();
  testing::LogCapture log("transcode-gpu-folder");
  const TranscodeResult r =
      transcodeVideoFile(input, out("missing/i.mp4"), "h264", nullptr, &cancel_);
  EXPECT_TRUE(r.outputNotWritable);
  EXPECT_EQ(log.count("again on the CPU"), 0);
  EXPECT_EQ(log.count("decoding 'h264_aac.mp4'"), 1);  // one pass only
}

// Frames the ffmpeg tool decodes from `path` with `decoder`, stopping at
// the first error; -1 when it fails.
int decodedFrames(const std::string& path, const std::string& decoder) {
  std::string text;
  if (mediatest::runProgram({"ffmpeg", "-v", "error", "-xerror", "-c:v", decoder, "-i", path,
                             "-map", "0:v", "-f", "framemd5", "-"},
                            &text) != 0)
    return -1;
  int frames = 0;
  for (std::size_t at = text.find("\n0,"); at != std::string::npos; at = text.find("\n0,", at + 1))
    ++frames;
  return frames;
}

TEST_F(Transcoder, Av1WithAacDecodesWithDav1dAndLibaom) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_aac");
  testing::LogCapture log("transcode-av1");
  std::vector<double> seen;
  TranscodeProgress progress = [&](double f) { seen.push_back(f); };
  const TranscodeResult r = transcodeVideoFile(input, out("a.mp4"), "av1", &progress, &cancel_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.notes.empty());
  const Probed p = probe(out("a.mp4"));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.videoCodec, "av1");
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  EXPECT_EQ(p.videoFrames, 60);
  EXPECT_NEAR(p.frameRate, 30, 0.1);
  EXPECT_NEAR(p.duration, 2.0, 0.1);
  // The source's mono 44.1 kHz sound keeps its rate and its one channel, at
  // the mono AAC rate of 128 kbit/s (192 for stereo).
  EXPECT_EQ(p.audioCodec, "aac");
  EXPECT_EQ(p.channels, 1);
  EXPECT_EQ(p.sampleRate, 44100);
  EXPECT_GT(p.audioKbps, 96);
  EXPECT_LE(p.audioKbps, 160);
  EXPECT_EQ(decodedFrames(out("a.mp4"), "libdav1d"), 60);
  EXPECT_EQ(decodedFrames(out("a.mp4"), "libaom-av1"), 60);
  // ffprobe reads every box and packet without a complaint.
  std::string complaints;
  EXPECT_EQ(mediatest::runProgram({"sh", "-c",
                                   "ffprobe -v warning -show_format -show_streams -show_packets "
                                   "\"$0\" 2>&1 >/dev/null",
                                   out("a.mp4")},
                                  &complaints),
            0);
  EXPECT_EQ(complaints, "");
  // Neither the partial file nor the audio side file is left behind.
  EXPECT_TRUE(partials().empty());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 1.0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1.0), 1);
  EXPECT_LE(seen[seen.size() - 2], 0.99);
  EXPECT_EQ(log.count("transcode: 'h264_aac.mp4' -> 320x240@30 AV1, 1000kbps, gop=30, "
                      "libaom (software), audio=aac"),
            1);
  EXPECT_EQ(log.count("transcode: done, 60 frames -> 'a.mp4'"), 1);
}

// Where each stream of the output starts: the first packet's presentation
// time (before the edit list's cut) and the stream's start.
struct StreamStarts {
  double firstVideoPts = 1e9, firstAudioPts = 1e9, videoStart = 1e9, audioStart = 1e9;
};

StreamStarts streamStarts(const std::string& path) {
  StreamStarts s;
  std::string text;
  if (mediatest::runProgram({"ffprobe", "-v", "error", "-show_entries",
                             "stream=codec_type,start_time:packet=stream_index,pts_time", "-of",
                             "json", path},
                            &text) != 0)
    return s;
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return s;
  std::vector<std::string> kinds;
  for (const json& st : j["streams"]) {
    kinds.push_back(st.value("codec_type", ""));
    const double start = std::stod(st.value("start_time", "1e9"));
    (kinds.back() == "video" ? s.videoStart : s.audioStart) = start;
  }
  for (const json& p : j["packets"]) {
    const auto index = p.value("stream_index", 0);
    if (index < 0 || index >= static_cast<int>(kinds.size())) continue;
    double& first = kinds[index] == "video" ? s.firstVideoPts : s.firstAudioPts;
    first = std::min(first, std::stod(p.value("pts_time", "1e9")));
  }
  return s;
}

// Each output keeps the distance between its tracks' starts, and cuts the
// AAC encoder's 1024 priming samples: a picture 0.52 s after the sound, and a
// transport stream whose sound leads by its own encoder's priming, 21 ms,
// whose first packets are the picture's.
TEST_F(Transcoder, EachTrackKeepsItsStartAndTheAacPrimingIsCut) {
  struct Case {
    const char* fixture;
    double videoAfterAudio;
    double within;
  };
  for (const Case c : {Case{"late_video", 0.521, 0.034}, Case{"ts_audio_lead", 0.0213, 0.003},
                       Case{"ts_late_start", 0.0213, 0.003}, Case{"ts_pts_wrap", 0.0213, 0.003}}) {
    SCOPED_TRACE(c.fixture);
    HALVIT_FIXTURE_OR_SKIP(input, c.fixture);
    const StreamStarts source = streamStarts(input);
    ASSERT_NEAR(source.videoStart - source.audioStart, c.videoAfterAudio, 0.001);
    for (const char* codec : {"h264", "av1"}) {
      SCOPED_TRACE(codec);
      const std::string output = out(std::string(codec) + ".mp4");
      const TranscodeResult r = transcodeVideoFile(input, output, codec, nullptr, &cancel_);
      ASSERT_TRUE(r.ok) << r.error;
      const StreamStarts s = streamStarts(output);
      EXPECT_NEAR(s.videoStart - s.audioStart, c.videoAfterAudio, c.within);
      EXPECT_NEAR(s.firstAudioPts, -1024.0 / 48000, 0.001) << "the priming is cut";
    }
  }
}

// Every sound sample keeps its time, as players and ffmpeg's own command
// line keep it: a pause in the sound stays a pause (silence), and sound
// after a unit that was damaged or lost plays where it did, not early. The
// beeps that start each second are heard in the output where ffmpeg's own
// transcode of the same file has them.
TEST_F(Transcoder, EverySoundSampleKeepsItsTime) {
  constexpr int kBeep = 16000;  // the beeps rise above it, the tone under them does not
  struct Case {
    const char* fixture;
    std::vector<std::string> codecs;
  };
  const Case cases[] = {{"sound_gap_opus", {"h264"}},
                        {"sound_gap_aac", {"h264", "av1"}},
                        {"sound_damaged_zeroed", {"h264"}},
                        {"sound_damaged_ts", {"h264"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    HALVIT_FIXTURE_OR_SKIP(input, c.fixture);
    const std::string theirs = out(std::string(c.fixture) + "-ffmpeg.mp4");
    ASSERT_EQ(mediatest::runProgram({"ffmpeg", "-nostdin", "-v", "quiet", "-y", "-i", input,
                                     "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                                     theirs}),
              0);
    const std::vector<double> expected = mediatest::ffmpegSoundOnsets(theirs, kBeep);
    ASSERT_GE(expected.size(), 4u);
    for (const std::string& codec : c.codecs) {
      SCOPED_TRACE(codec);
      const std::string ours = out(std::string(c.fixture) + "-" + codec + ".mp4");
      const TranscodeResult r = transcodeVideoFile(input, ours, codec, nullptr, &cancel_);
      ASSERT_TRUE(r.ok) << r.error;
      const std::vector<double> heard = mediatest::ffmpegSoundOnsets(ours, kBeep);
      EXPECT_EQ(heard.size(), expected.size()) << ::testing::PrintToString(heard) << " against "
                                               << ::testing::PrintToString(expected);
      for (std::size_t i = 0; i < std::min(heard.size(), expected.size()); ++i)
        EXPECT_NEAR(heard[i], expected[i], 0.03) << "beep " << i;
    }
  }
}

// The writer places each sound sample at its time, whatever came before it:
// a pause before it becomes silence, a start a few milliseconds off the end
// of what was written is the source's rounding and follows on, and a sample
// that begins in time already written loses that part and keeps the rest at
// its time. Each sample is 0.3 s of 48 kHz stereo with a 0.1 s beep in it.
TEST(Mp4SinkWriterSound, EachSampleIsHeardAtItsTime) {
  struct Written {
    double at;           // the time handed in
    double beepFrom;     // where in the sample its beep starts
    double heard;        // where the beep is heard in the file
  };
  const Written samples[] = {
      {0.0, 0.0, 0.0},      // the first sample starts the track
      {1.0, 0.0, 1.0},      // 0.7 s of pause before it
      {1.305, 0.0, 1.3},    // 5 ms late: follows on at 1.3
      {1.5, 0.1, 1.6},      // its first 0.1 s repeats 1.5 to 1.6: left out
  };
  const fs::path dir = fs::temp_directory_path() / ("halvit-sound-times-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "sound.mp4").string();
  std::unique_ptr<os::Mp4SinkWriter> writer;
  ASSERT_TRUE(os::succeeded(os::Mp4SinkWriter::create(path, {}, writer)));
  int stream = -1;
  os::AacOutputType type;
  ASSERT_TRUE(os::succeeded(writer->AddAudioStream(type, &stream)));
  ASSERT_TRUE(os::succeeded(writer->SetAudioInputType(stream, 48000, 2)));
  ASSERT_TRUE(os::succeeded(writer->BeginWriting()));
  for (const Written& w : samples) {
    os::MediaSample sample;
    sample.kind = os::MediaSample::Kind::audio;
    sample.audioFrames = 14400;
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(sample.audioFrames) * 2, 0);
    const int from = static_cast<int>(w.beepFrom * 48000);
    for (int i = from; i < from + 4800; ++i)
      pcm[2 * i] = pcm[2 * i + 1] =
          static_cast<std::int16_t>(30000 * std::sin(2 * M_PI * 1000 * (i - from) / 48000.0));
    sample.data.resize(pcm.size() * sizeof(std::int16_t));
    std::memcpy(sample.data.data(), pcm.data(), sample.data.size());
    ASSERT_TRUE(os::succeeded(
        writer->WriteSample(stream, sample, static_cast<std::int64_t>(w.at * 1e7), 3000000)));
  }
  ASSERT_TRUE(os::succeeded(writer->Finalize()));
  writer.reset();
  const std::vector<double> heard = mediatest::ffmpegSoundOnsets(path, 16000);
  ASSERT_EQ(heard.size(), std::size(samples)) << ::testing::PrintToString(heard);
  for (std::size_t i = 0; i < heard.size(); ++i)
    EXPECT_NEAR(heard[i], samples[i].heard, 0.004) << "sample " << i;
  fs::remove_all(dir);
}

// An interlaced source is re-encoded as whole frames: the output, flagged
// progressive, must be progressive, not the woven fields encoded as one.
TEST_F(Transcoder, InterlacedSourcesAreDeinterlaced) {
  HALVIT_FIXTURE_OR_SKIP(input, "interlaced_motion");  // 160x120, 30 frames, combed
  for (const char* codec : {"h264", "av1"}) {
    SCOPED_TRACE(codec);
    const std::string output = out(std::string(codec) + "-i.mp4");
    const TranscodeResult r = transcodeVideoFile(input, output, codec, nullptr, &cancel_);
    ASSERT_TRUE(r.ok) << r.error;
    std::string order;
    mediatest::runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=field_order", "-of", "csv=p=0", output},
                          &order);
    // The container may leave the field order unsaid; it may not say fields.
    EXPECT_TRUE(order.rfind("tt", 0) != 0 && order.rfind("bb", 0) != 0 &&
                order.rfind("tb", 0) != 0 && order.rfind("bt", 0) != 0)
        << order;
    const std::string gray = output + ".gray";
    ASSERT_EQ(mediatest::runProgram({"ffmpeg", "-v", "error", "-y", "-i", output, "-f", "rawvideo",
                                     "-pix_fmt", "gray", gray}),
              0);
    std::ifstream in(gray, std::ios::binary);
    const std::vector<unsigned char> lumas((std::istreambuf_iterator<char>(in)), {});
    const std::size_t size = 160 * 120;
    ASSERT_EQ(lumas.size(), size * 30);
    for (std::size_t i = 0; i < 30; ++i)
      EXPECT_LT(mediatest::combing(lumas.data() + i * size, 160, 160, 120), 8.0) << "frame " << i;
  }
}

// Red stays red through either encoder: the decoded NV12 pictures reach
// the AV1 encoder with their chroma the right way round.
TEST_F(Transcoder, ColoursSurviveBothCodecs) {
  HALVIT_FIXTURE_OR_SKIP(input, "red_h264");  // 64x48
  for (const char* codec : {"h264", "av1"}) {
    SCOPED_TRACE(codec);
    const std::string output = out(std::string(codec) + "-red.mp4");
    const TranscodeResult r = transcodeVideoFile(input, output, codec, nullptr, &cancel_);
    ASSERT_TRUE(r.ok) << r.error;
    const std::string raw = output + ".yuv";
    ASSERT_EQ(mediatest::runProgram({"ffmpeg", "-v", "error", "-y", "-i", output, "-frames:v",
                                     "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", raw}),
              0);
    std::ifstream in(raw, std::ios::binary);
    const std::vector<unsigned char> p((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(p.size(), 64u * 48 * 3 / 2);
    // Red in limited-range BT.601: Y 81, U 90, V 240. Every sample counts:
    // chroma read in the wrong layout is right at every other one.
    const auto mean = [&p](std::size_t from, std::size_t count) {
      double sum = 0;
      for (std::size_t i = from; i < from + count; ++i) sum += p[i];
      return sum / static_cast<double>(count);
    };
    EXPECT_NEAR(mean(0, 64 * 48), 81, 8);
    EXPECT_NEAR(mean(64 * 48, 32 * 24), 90, 8);
    EXPECT_NEAR(mean(64 * 48 + 32 * 24, 32 * 24), 240, 8);
  }
}

// A standard-definition file that says nothing of its colours was made with
// BT.601; its transcode says so, in the bitstream and in the MP4, so that no
// player takes it for BT.709.
TEST_F(Transcoder, StandardDefinitionColoursAreWrittenDown) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_pal_bars");  // 720x576, no colour description
  for (const char* codec : {"h264", "av1"}) {
    SCOPED_TRACE(codec);
    const auto [r, p] = transcodeTo(input, "pal", codec);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(p.colourPrimaries, "bt470bg");
    EXPECT_EQ(p.colourTransfer, "smpte170m");
    EXPECT_EQ(p.colourMatrix, "bt470bg");
    EXPECT_EQ(p.colourRange, "tv");
  }
  // The H.264 file also carries it in its sample description.
  std::ifstream in(out("pal-h264.mp4"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(bytes.find("colrnclx"), std::string::npos);
}

// Primaries no standard defines are read as unspecified, so the transcode
// writes the convention for the picture's size, never the reserved code.
TEST_F(Transcoder, UndefinedColourCodesAreNeverWritten) {
  for (const char* fixture : {"webm_primaries_69", "webm_primaries_77"}) {
    SCOPED_TRACE(fixture);
    HALVIT_FIXTURE_OR_SKIP(input, fixture);  // 160x120
    for (const char* codec : {"h264", "av1"}) {
      SCOPED_TRACE(codec);
      const auto [r, p] = transcodeTo(input, std::string(fixture) + "-" + codec, codec);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(p.colourPrimaries, "smpte170m");
    }
  }
}

TEST_F(Transcoder, Av1WithoutAudioHasNoSoundTrack) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_bframes");
  testing::LogCapture log("transcode-av1-silent");
  const TranscodeResult r = transcodeVideoFile(input, out("s.mp4"), "av1", nullptr, &cancel_);
  ASSERT_TRUE(r.ok) << r.error;
  const Probed p = probe(out("s.mp4"));
  EXPECT_EQ(p.videoCodec, "av1");
  EXPECT_EQ(p.audioCodec, "");
  EXPECT_EQ(p.videoFrames, 30);
  EXPECT_EQ(decodedFrames(out("s.mp4"), "libdav1d"), 30);
  EXPECT_EQ(log.count("libaom (software), audio=none"), 1);
}

TEST_F(Transcoder, Av1GoesOnWithoutAudioTheAacEncoderRefuses) {
  testing::LogCapture log("transcode-av1-aac");
  TranscodeContext context;
  context.hasAudio = true;
  context.audioSampleRate = 22050;  // not a rate the AAC encoder takes
  context.audioChannels = 2;
  TranscodeResult result;
  int stream = -1;
  const std::string side = out("x.mp4.partial.mp4.aac.mp4");
  EXPECT_EQ(openAacSideWriter(context, side, result, &stream), nullptr);
  EXPECT_FALSE(context.hasAudio);
  EXPECT_EQ(result.notes, (std::vector<std::string>{"Audio could not be encoded and was left out."}));
  EXPECT_TRUE(result.error.empty());
  EXPECT_FALSE(fs::exists(side));
  EXPECT_EQ(log.count("transcode: AAC encoder refused the audio - continuing without audio"), 1);
}

TEST_F(Transcoder, Av1UnwritableFolderAndUnreadableInput) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_aac");
  const TranscodeResult missing =
      transcodeVideoFile(input, out("nowhere/e.mp4"), "av1", nullptr, &cancel_);
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.outputNotWritable);
  EXPECT_EQ(missing.error,
            "The output file could not be created (No such file or directory, error 2).");
  const TranscodeResult unreadable =
      transcodeVideoFile(input + ".gone", out("g.mp4"), "av1", nullptr, &cancel_);
  EXPECT_EQ(unreadable.error, "The file could not be found or opened.");
  EXPECT_FALSE(fs::exists(out("g.mp4")));
  EXPECT_TRUE(partials().empty());
}

// An H.264 elementary stream has no timestamps: its frames are timed at the
// stream's own rate (30 fps in its SPS), as FFmpeg's tools time them.
TEST_F(Transcoder, RawH264StreamKeepsItsFrameRate) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_raw");
  for (const char* codec : {"h264", "av1"}) {
    SCOPED_TRACE(codec);
    const auto [r, p] = transcodeTo(input, "raw", codec);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(p.videoFrames, 60);
    EXPECT_NEAR(p.duration, 2.0, 0.1);
    EXPECT_NEAR(p.frameRate, 30.0, 0.5);
  }
}

// A file missing its end: what decodes up to the damage is kept, and the
// notes say how many pictures were lost, whether reading failed at the cut
// (an MP4 whose index lists the missing samples) or simply ended there (a
// Matroska file, whose header still gives the whole length).
TEST_F(Transcoder, TruncatedFileKeepsWhatDecodesAndSaysSo) {
  struct Case {
    const char* fixture;
    int wholeFrames;
    int atLeast;
    int below;
  };
  for (const Case c : {Case{"truncated_tail", 120, 110, 120}, Case{"truncated", 60, 20, 50},
                       Case{"mkv_cut", 120, 40, 80}}) {
    SCOPED_TRACE(c.fixture);
    HALVIT_FIXTURE_OR_SKIP(input, c.fixture);
    for (const char* codec : {"h264", "av1"}) {
      SCOPED_TRACE(codec);
      const auto [r, p] = transcodeTo(input, "cut", codec);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_GE(p.videoFrames, c.atLeast);
      EXPECT_LT(p.videoFrames, c.below);
      ASSERT_FALSE(r.notes.empty());
      const std::string& note = r.notes.back();
      ASSERT_EQ(note.rfind("The file ends early, at ", 0), 0u) << note;
      const std::size_t count = note.find(" (", note.find("the last "));
      ASSERT_NE(count, std::string::npos) << note;
      const int missing = std::atoi(note.c_str() + count + 2);
      EXPECT_NEAR(missing, c.wholeFrames - p.videoFrames, 2) << note;
      EXPECT_TRUE(partials().empty());
    }
  }
}

// The picture ffmpeg decodes where `seek` (its input options) puts it, as
// tight RGB; empty when it cannot.
std::string rgbPicture(const std::string& path, const std::vector<std::string>& seek) {
  std::vector<std::string> args = {"ffmpeg", "-v", "error"};
  args.insert(args.end(), seek.begin(), seek.end());
  args.insert(args.end(), {"-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  std::string rgb;
  return mediatest::runProgram(args, &rgb) == 0 ? rgb : std::string();
}

// A picture whose size changes partway keeps its shape in the first size's
// frame: 160x90 of blue, then 16x160 of red, written as a red column 8 wide
// in the middle of 160x90 frames, black on either side, and the change is
// noted.
TEST_F(Transcoder, APictureThatChangesSizeKeepsItsShapeInTheFirstFrame) {
  HALVIT_FIXTURE_OR_SKIP(input, "size_change_mkv");
  const auto [r, p] = transcodeTo(input, "resized", "h264");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(p.width, 160);
  EXPECT_EQ(p.height, 90);
  EXPECT_EQ(p.videoFrames, 50);
  const std::string said =
      "The picture changes size at 1.00 s, from 160x90 to 16x160: it keeps its shape in the "
      "160x90 frame, with black around it.";
  EXPECT_NE(std::find(r.notes.begin(), r.notes.end(), said), r.notes.end())
      << ::testing::PrintToString(r.notes);
  // The last picture, as ffmpeg decodes it: red only in the middle.
  const std::string rgb = rgbPicture(out("resized-h264.mp4"), {"-sseof", "-0.2"});
  ASSERT_EQ(rgb.size(), 160u * 90u * 3u);
  const auto red = [&rgb](int x, int y) {
    return static_cast<unsigned char>(rgb[(static_cast<std::size_t>(y) * 160 + x) * 3]);
  };
  for (int row : {2, 45, 87}) {
    SCOPED_TRACE(row);
    EXPECT_GT(red(80, row), 180) << "the picture";
    EXPECT_LT(red(4, row), 40) << "black on the left";
    EXPECT_LT(red(155, row), 40) << "black on the right";
    EXPECT_LT(red(68, row), 60) << "not stretched";
  }
}

// Every change of size is said, each from the size before it: a size of the
// first one's shape fills the frame (as ffmpeg's decode shows, no black at
// its edges), another keeps its shape with black around it.
TEST_F(Transcoder, EveryChangeOfSizeIsSaidAsItIsShown) {
  HALVIT_FIXTURE_OR_SKIP(input, "size_changes_mkv");  // 160x90, 320x180, 16x160, 160x90
  const auto [r, p] = transcodeTo(input, "resizes", "h264");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(p.width, 160);
  EXPECT_EQ(p.height, 90);
  std::vector<std::string> said;
  for (const std::string& note : r.notes)
    if (note.find("changes size") != std::string::npos) said.push_back(note);
  EXPECT_EQ(said, (std::vector<std::string>{
                      "The picture changes size at 0.60 s, from 160x90 to 320x180: it fills the "
                      "160x90 frame.",
                      "The picture changes size at 1.20 s, from 320x180 to 16x160: it keeps its "
                      "shape in the 160x90 frame, with black around it.",
                      "The picture changes size at 1.80 s, from 16x160 to 160x90: it fills the "
                      "160x90 frame."}));
  // The green part, as ffmpeg decodes it: green to its edges.
  const std::string rgb = rgbPicture(out("resizes-h264.mp4"), {"-ss", "0.9"});
  ASSERT_EQ(rgb.size(), 160u * 90u * 3u);
  for (const auto& [x, y] : {std::pair{1, 1}, std::pair{158, 88}, std::pair{80, 45}}) {
    const std::size_t at = (static_cast<std::size_t>(y) * 160 + x) * 3;
    EXPECT_GT(static_cast<unsigned char>(rgb[at + 1]), 90) << x << "," << y << " green";
    EXPECT_LT(static_cast<unsigned char>(rgb[at]), 40) << x << "," << y;
  }
}

// A complete file whose subtitle cue runs on 2 s past its picture and
// sound is written whole, 1 s long, and nothing is said to be missing.
TEST_F(Transcoder, ASubtitleRunningOnIsNoMissingPicture) {
  HALVIT_FIXTURE_OR_SKIP(input, "mkv_long_subtitle");  // 1 s at 10 fps, cue to 3 s
  std::vector<double> seen;
  TranscodeProgress progress = [&](double f) { seen.push_back(f); };
  const TranscodeResult r = transcodeVideoFile(input, out("sub.mp4"), "h264", &progress, &cancel_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.notes.empty()) << r.notes.front();
  const Probed p = probe(out("sub.mp4"));
  EXPECT_EQ(p.videoFrames, 10);
  EXPECT_EQ(p.audioCodec, "aac");
  EXPECT_NEAR(p.duration, 1.0, 0.1);
  // Progress runs over the picture's second, not the file's three.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_GE(seen[seen.size() - 2], 0.8);
}

// Keyframes come only where the transcode's group of pictures puts them,
// one a second, in both codecs: noisy footage makes an encoder's scene-cut
// detection find a cut in most frames, and a stream dense with keyframes
// fails the program's own rules. The written file passes them.
TEST_F(Transcoder, KeyframesComeOnlyAtTheGroupOfPictures) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_noisy");  // 2 s at 30 fps
  for (const char* codec : {"h264", "av1"}) {
    SCOPED_TRACE(codec);
    const auto [r, p] = transcodeTo(input, "noisy", codec);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(p.videoFrames, 60);
    std::string flags;
    mediatest::runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "packet=flags", "-of", "csv=p=0",
                           out("noisy-" + std::string(codec) + ".mp4")},
                          &flags);
    std::vector<int> keys;
    std::istringstream lines(flags);
    std::string line;
    for (int n = 0; std::getline(lines, line); ++n)
      if (line.find('K') != std::string::npos) keys.push_back(n);
    EXPECT_EQ(keys, (std::vector<int>{0, 30}));
    const VideoFileProbe written = probeVideoFile(out("noisy-" + std::string(codec) + ".mp4"));
    EXPECT_TRUE(written.passthrough);
    EXPECT_TRUE(written.issues.empty()) << written.issues.front();
    EXPECT_NEAR(written.keyframeIntervalSec, 1.0, 0.05);
  }
}

// 720x576 stored with 64:45 pixels shows as 16:9, and so does 720x480 with
// 32:27 pixels (853.3 wide): the output has square pixels at that shape, in
// both codecs, and the note gives the size written.
TEST_F(Transcoder, NonSquarePixelsBecomeSquareAtTheSameShape) {
  struct Case {
    const char* fixture;
    int width, height;
    const char* note;
  };
  for (const Case c : {Case{"h264_anamorphic", 1024, 576,
                            "Pixels made square: 720x576 is shown as 1024x576."},
                       Case{"h264_ntsc_wide", 854, 480,
                            "Pixels made square: 720x480 is shown as 854x480."}}) {
    SCOPED_TRACE(c.fixture);
    HALVIT_FIXTURE_OR_SKIP(input, c.fixture);
    for (const char* codec : {"h264", "av1"}) {
      SCOPED_TRACE(codec);
      const auto [r, p] = transcodeTo(input, "sar", codec);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(p.width, c.width);
      EXPECT_EQ(p.height, c.height);
      std::string sar;
      mediatest::runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=sample_aspect_ratio", "-of", "csv=p=0",
                             out("sar-" + std::string(codec) + ".mp4")},
                            &sar);
      EXPECT_TRUE(sar.rfind("1:1", 0) == 0 || sar.rfind("N/A", 0) == 0 || sar.empty()) << sar;
      EXPECT_EQ(r.notes, std::vector<std::string>{c.note});
    }
  }
}

}  // namespace
}  // namespace halvit
