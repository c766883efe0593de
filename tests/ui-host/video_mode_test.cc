// The "video" mode as the real program on files made at test time: usage
// errors, the probe print-out, an AV1 transcode that comes out ready to pass
// through, and playing files passed through and decoded; and how the mode
// reads its options and names its output.
#include "ui-host/video_mode.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "media/media_fixtures.h"
#include "ui-host/child_process.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Video : public testing::ClientProcess {
 public:
  explicit Video(std::vector<std::string> args)
      : ClientProcess(HALVIT_CLIENT_EXE, withMode(std::move(args)), "video") {}

 private:
  static std::vector<std::string> withMode(std::vector<std::string> args) {
    args.insert(args.begin(), "video");
    return args;
  }
};

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// The number after `label` on the line that holds it; -1 when absent.
long numberAfter(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + label.size(), nullptr, 10);
}

constexpr const char* kUsage = "usage: halvit-source-client video probe|play|transcode [options] [--] <file> [out]\n";

TEST(VideoMode, UsageErrorsExitWith64) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, kUsage},
      {{"probe"}, kUsage},
      {{"frob", "x.mp4"}, "unknown video verb 'frob'\n"},
      {{"play", "x.mp4", "--seconds", "abc"}, kUsage},
      {{"play", "x.mp4", "--seconds", "99999999999"}, kUsage},
      {{"play", "x.mp4", "--drop", "-"}, kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    Video video(c.args);
    ASSERT_TRUE(video.spawned());
    EXPECT_EQ(video.wait(60s), 64);
    EXPECT_TRUE(contains(video.err(), c.err)) << video.err();
    EXPECT_EQ(video.out(), "");
  }
}

TEST(VideoMode, PlayOptionsAndOutputNames) {
  struct Option {
    std::vector<const char*> args;
    bool ok;
    int seconds;
    std::int64_t drop;
  };
  const Option options[] = {
      {{}, true, 8, -1},
      {{"--seconds", "25", "--drop", "3"}, true, 25, 3},
      {{"--seconds", "0"}, false, 0, 0},  // never zero seconds to divide by
      {{"--seconds", "-4"}, false, 0, 0},
      {{"--seconds", " 12s"}, false, 0, 0},
      {{"--seconds", " 12"}, true, 12, -1},
      {{"--drop", "-2"}, false, 0, 0},
      {{"--drop", "9000000000"}, true, 8, 9000000000},
      {{"--seconds", "x"}, false, 0, 0},
      {{"--drop", "99999999999999999999"}, false, 0, 0},
  };
  for (const Option& o : options) {
    std::vector<char*> argv = {const_cast<char*>("client"), const_cast<char*>("video"),
                               const_cast<char*>("play"), const_cast<char*>("f.mp4")};
    for (const char* a : o.args) argv.push_back(const_cast<char*>(a));
    VideoPlayOptions read;
    const bool ok = readVideoPlayOptions(static_cast<int>(argv.size()), argv.data(), read);
    EXPECT_EQ(ok, o.ok) << argv.back();
    if (!ok || !o.ok) continue;
    EXPECT_EQ(read.seconds, o.seconds) << argv.back();
    EXPECT_EQ(read.drop, o.drop) << argv.back();
  }

  struct Name {
    const char* input;
    bool av1;
    const char* output;
  };
  const Name names[] = {
      {"in.mov", false, "in.halvit.mp4"},
      {"in.mov", true, "in.halvit-av1.mp4"},
      {"/v/clip.final.mkv", false, "/v/clip.final.halvit.mp4"},
      {"/v/release.1/clip", true, "/v/release.1/clip.halvit-av1.mp4"},  // the folder's dot stays
      {"./clip", false, "./clip.halvit.mp4"},
      {"/v/.hidden", false, "/v/.hidden.halvit.mp4"},
  };
  for (const Name& n : names)
    EXPECT_EQ(defaultTranscodeOutput(n.input, n.av1), n.output) << n.input;
}

TEST(VideoMode, ProbePrintsEveryLine) {
  HALVIT_FIXTURE_OR_SKIP(h264, "h264_aac");
  HALVIT_FIXTURE_OR_SKIP(garbage, "garbage");
  Video good({"probe", h264});
  ASSERT_TRUE(good.spawned());
  EXPECT_EQ(good.wait(60s), 0) << good.err();
  const std::string out = good.out();
  EXPECT_TRUE(out.starts_with("  file       h264_aac.mp4 (MP4, 0.")) << out;
  EXPECT_TRUE(contains(out, " MB, 2.0 s, ")) << out;
  EXPECT_TRUE(contains(out, "\n  video      H.264 High ")) << out;
  EXPECT_TRUE(contains(out, "  320x240 @ 30.000 fps  ")) << out;
  EXPECT_TRUE(contains(out, "\n             IDR every ")) << out;
  EXPECT_TRUE(contains(out, " s, B-frames no, interlaced no, rotation 0, decodable yes\n")) << out;
  EXPECT_TRUE(contains(out, "\n  audio      AAC  44100 Hz  1 ch  ")) << out;
  EXPECT_TRUE(contains(out, " kbps  decodable yes\n  verdict    ")) << out;
  EXPECT_GT(numberAfter(out, "\n  poster     "), 100) << out;
  EXPECT_TRUE(out.ends_with(" bytes of JPEG\n")) << out;

  // What is not known or not there is said so, and the track that plays is
  // named where there are several.
  const struct {
    const char* fixture;
    std::vector<std::string> lines;
  } cases[] = {
      {"default_tracks_mkv",
       {"  file       default_tracks.mkv (MKV, ",
        "  1280x720 @ 30.000 fps  ", " kbps  (track 2 of 2)\n             IDR every ",
        "\n  audio      AAC  44100 Hz  2 ch  ",
        " decodable yes  (track 2 of 2)\n"}},
      {"h264_raw", {"  file       h264_raw.h264 (H264, 0.0 MB, length unknown)\n"}},
      {"audio_only",
       {"  file       audio_only.m4a (M4A, ", "\n  video      none\n  audio      AAC  48000 Hz  ",
        " decodable yes\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    HALVIT_FIXTURE_OR_SKIP(path, c.fixture);
    Video probed({"probe", path});
    ASSERT_TRUE(probed.spawned());
    probed.wait(60s);
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(probed.out(), line)) << probed.out();
    EXPECT_FALSE(contains(probed.out(), "0.0 s, 0 kbps")) << probed.out();
  }

  Video bad({"probe", garbage});
  ASSERT_TRUE(bad.spawned());
  EXPECT_EQ(bad.wait(60s), 1);
  EXPECT_TRUE(contains(bad.out(), "\n  audio      none\n  verdict    cannot stream: ")) << bad.out();
  EXPECT_TRUE(bad.out().ends_with("\n  poster     0 bytes of JPEG\n")) << bad.out();
}

TEST(VideoMode, Av1TranscodeIsReadyToPassThrough) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_aac");
  const fs::path dir = fs::path(mediatest::fixtureFolder()) / "release.1";
  fs::create_directories(dir);
  const fs::path copy = dir / "clip";
  fs::copy_file(input, copy, fs::copy_options::overwrite_existing);
  Video video({"transcode", copy.string(), "--codec", "av1"});
  ASSERT_TRUE(video.spawned());
  EXPECT_EQ(video.wait(120s), 0) << video.err();
  const std::string out = video.out();
  const fs::path written = dir / "clip.halvit-av1.mp4";
  EXPECT_TRUE(fs::exists(written));
  EXPECT_TRUE(contains(out, "  re-encoding   0%\n")) << out;
  EXPECT_TRUE(contains(out, "  re-encoding 100%\n")) << out;
  EXPECT_TRUE(contains(out, "\n  wrote " + written.string() + " in ")) << out;
  EXPECT_TRUE(contains(out, "\n  file       clip.halvit-av1.mp4 (MP4, ")) << out;
  EXPECT_TRUE(contains(out, "\n  video      AV1 Main ")) << out;
  // The source's mono 44.1 kHz sound keeps its rate and its one channel.
  EXPECT_TRUE(contains(out, "\n  audio      AAC  44100 Hz  1 ch  ")) << out;
  EXPECT_TRUE(contains(out, "\n  verdict    PASSTHROUGH - streams with no re-encoding\n")) << out;

  // A failing transcode says why on standard error.
  Video failing({"transcode", copy.string(), (dir / "missing" / "x.mp4").string(), "--codec", "av1"});
  ASSERT_TRUE(failing.spawned());
  EXPECT_EQ(failing.wait(60s), 1);
  EXPECT_TRUE(contains(failing.err(), "  failed: The output file could not be created (No such file or directory, error 2).\n"))
      << failing.err();
}

// What the command line names: codecs it knows, an output that is not its
// input, local regular files only (a name with a colon is a file name, a
// pipe is refused rather than waited on), and a file to stream when "--file"
// is given. Each refusal says why in words.
TEST(VideoMode, CommandLineAndPathsAreCheckedBeforeAnythingIsWritten) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_aac");
  HALVIT_FIXTURE_OR_SKIP(bframes, "h264_bframes");
  const fs::path dir = fs::path(mediatest::fixtureFolder()) / "paths";
  fs::create_directories(dir);
  const fs::path source = dir / "in.mp4";
  fs::copy_file(input, source, fs::copy_options::overwrite_existing);
  const auto sourceSize = fs::file_size(source);
  const fs::path existing = dir / "existing.mp4";
  std::ofstream(existing) << "old output";
  const fs::path fifo = dir / "pipe.mp4";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Read as a URL, this name would ask the network for "clip.mp4".
  fs::copy_file(input, dir / "http:clip.mp4", fs::copy_options::overwrite_existing);
  // A name that begins with "-" follows "--", which ends the options.
  fs::copy_file(input, dir / "-name.mp4", fs::copy_options::overwrite_existing);

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // text standard output holds
    std::string err;  // text standard error holds
  };
  const std::string in = source.string();
  const Case cases[] = {
      {{"video", "transcode", in, (dir / "vp9.mp4").string(), "--codec", "vp9"}, 64, "",
       "unknown codec 'vp9' (h264 or av1)\nusage: halvit-source-client video "},
      {{"video", "transcode", in, in}, 64, "",
       "the output " + in + " is the file being read\nusage: halvit-source-client video "},
      {{"video", "transcode", in, (dir / "." / "in.mp4").string(), "--codec", "av1"}, 64, "",
       "is the file being read\n"},
      {{"video", "transcode", fifo.string(), (dir / "from-pipe.mp4").string()}, 1, "",
       "  failed: This is not a regular file (a pipe or a device), so it cannot be read as a "
       "video file.\n"},
      {{"video", "transcode", (dir / "missing.mp4").string(), (dir / "out.mp4").string()}, 1, "",
       "  failed: The file could not be found or opened.\n"},
      {{"video", "transcode", in, existing.string()}, 0,
       "  note: " + existing.string() + " exists and is replaced when the transcode succeeds\n", ""},
      {{"video", "probe", fifo.string()}, 1,
       "  verdict    cannot stream: This is not a regular file (a pipe or a device), so it cannot "
       "be read as a video file.\n",
       ""},
      {{"video", "probe", "http:clip.mp4"}, 0, "  file       http:clip.mp4 (MP4, ", ""},
      {{"video", "probe", "--", "-name.mp4"}, 0, "  file       -name.mp4 (MP4, ", ""},
      {{"video", "transcode", "--codec", "h264", "--", "-name.mp4", "-out.mp4"}, 0,
       "  wrote -out.mp4 in ", ""},
      {{"video", "play", "--seconds", "1", "--", "-name.mp4"}, 0, "  played 1 s (passthrough)",
       ""},
      {{"video", "probe", "--", "-name.mp4", "--", "x.mp4"}, 64, "",
       "unexpected argument: \"--\"\nusage: halvit-source-client video "},
      // The exit codes README gives: a file that streams only re-encoded
      // still streams (0); one that cannot be streamed at all is 1, for
      // probe and play alike.
      {{"video", "probe", in}, 0, "  verdict    PASSTHROUGH - streams with no re-encoding\n", ""},
      {{"video", "probe", bframes}, 0, "  verdict    live encode (re-encode for passthrough)\n", ""},
      {{"video", "play", (dir / "missing.mp4").string()}, 1, "  verdict    cannot stream: ", ""},
      {{"video", "play", fifo.string(), "--seconds", "1"}, 1, "  verdict    cannot stream: ", ""},
      // A codec nothing encodes is refused, not dropped for the transport's choice.
      {{"stream", "--signal", "127.0.0.1:1", "--file", in, "--codec", "bogus"}, 64, "",
       "invalid value for --codec: \"bogus\" is not vp8, vp9, av1 or h264\nusage: halvit-source-client stream "},
      // Without its path the file would silently become the whole desktop.
      {{"stream", "--signal", "127.0.0.1:1", "--file"}, 64, "",
       "--file needs a value\nusage: halvit-source-client stream "},
      {{"stream", "--signal", "127.0.0.1:1", "--file", "--live"}, 64, "",
       "--file needs a value\nusage: halvit-source-client stream "},
      {{"stream", "--signal", "127.0.0.1:1", "--file", ""}, 64, "",
       "--file needs the path of a video file\nusage: halvit-source-client stream "},
  };
  const fs::path home = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Relative names are the scratch folder's.
    fs::current_path(dir);
    testing::ClientProcess run(HALVIT_CLIENT_EXE, c.args, "video-paths");
    fs::current_path(home);
    ASSERT_TRUE(run.spawned());
    EXPECT_EQ(run.wait(120s), c.exitCode) << run.err();
    EXPECT_TRUE(contains(run.out(), c.out)) << run.out();
    EXPECT_TRUE(contains(run.err(), c.err)) << run.err();
    EXPECT_EQ(run.out().find("streaming - Ctrl+C to stop"), std::string::npos);
  }
  // Nothing was written where it was refused, and the source is whole.
  EXPECT_FALSE(fs::exists(dir / "vp9.mp4"));
  EXPECT_FALSE(fs::exists(dir / "from-pipe.mp4"));
  EXPECT_TRUE(fs::exists(dir / "-out.mp4"));
  EXPECT_EQ(fs::file_size(source), sourceSize);
  EXPECT_GT(fs::file_size(existing), 1000u);  // replaced by the transcode
}

// Ctrl+C or a stop request partway through a transcode cancels it: the
// partial output and AV1's sound side file go, as on a failure.
TEST(VideoMode, ASignalCancelsATranscodeAndRemovesItsPartialFiles) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_long");
  struct Case {
    const char* codec;
    int signal;
  };
  for (const Case c : {Case{"h264", SIGINT}, Case{"av1", SIGTERM}}) {
    SCOPED_TRACE(c.codec);
    const fs::path dir = fs::path(mediatest::fixtureFolder()) / (std::string("cancel-") + c.codec);
    fs::create_directories(dir);
    const fs::path output = dir / "out.mp4";
    Video video({"transcode", input, output.string(), "--codec", c.codec});
    ASSERT_TRUE(video.spawned());
    // Signalled once it is writing: the partial file is there.
    const auto partWritten = [&] {
      for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find(".partial") != std::string::npos) return true;
      return false;
    };
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!partWritten() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(partWritten()) << video.out() << video.err();
    video.signal(c.signal);
    EXPECT_EQ(video.wait(60s), 1) << video.err();
    EXPECT_TRUE(contains(video.err(), "  canceled - the partial output was removed\n"))
        << video.err();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().string());
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// Pictures under 8 pixels wide, and narrow ones of odd height, of the codecs
// that store any size, in each mode that decodes them: the transcodes (H.264
// and AV1) come out as the picture padded with black, red in the middle, and
// live playback plays. Run under glibc's checking allocator (outside a
// sanitizer's build), so a write past a buffer ends the run.
TEST(VideoMode, ThinPicturesTranscodeAndPlayWhole) {
  struct Case {
    const char* fixture;
    int width, height;  // as transcoded: the padded frame
    bool av1;
  };
  // Every size goes through the same code in-process (media tests); here a
  // few of them through the real program.
  const Case cases[] = {
      {"red_vp9_3x81", 16, 80, true},
      {"red_ffv1_1x5", 16, 16, false},
      {"red_vp9_6x17", 16, 16, false},
      {"red_h264_80x2_turned", 16, 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    HALVIT_FIXTURE_OR_SKIP(input, c.fixture);
    for (const char* codec : {"h264", "av1"}) {
      if (std::string(codec) == "av1" && !c.av1) continue;
      SCOPED_TRACE(codec);
      const std::string output = input + "." + codec + ".mp4";
      {
        const testing::CheckingAllocator checked;
        Video video({"transcode", input, output, "--codec", codec});
        ASSERT_TRUE(video.spawned());
        ASSERT_EQ(video.wait(120s), 0) << video.err();
      }
      const mediatest::ShownPicture made = mediatest::ffmpegShownPicture(output);
      EXPECT_EQ(made.width, c.width);
      EXPECT_EQ(made.height, c.height);
      if (made.width != c.width || made.height != c.height) continue;
      const std::vector<int> middle = made.at(c.width / 2 - 1, c.height / 2 - 1);
      EXPECT_GT(middle[0], 150) << "red in the middle";
      EXPECT_LT(made.at(0, 0)[0], 60) << "black in the corner";
      EXPECT_LT(made.at(c.width - 1, c.height - 1)[0], 60) << "black in the corner";
    }
    const testing::CheckingAllocator checked;
    Video video({"play", input, "--seconds", "1", "--live", "--audio-idle"});
    ASSERT_TRUE(video.spawned());
    EXPECT_EQ(video.wait(60s), 0) << video.err();
    EXPECT_GT(numberAfter(video.out(), " IDR), "), 3) << video.out();  // NV12 frames
  }
}

// A Matroska file whose segment opens with track-entry ids nested 30,000
// and 600,000 deep (1.2 MB) before a track of a codec nothing here knows:
// each mode that opens it names the codec and answers as for any file it
// cannot decode.
TEST(VideoMode, NestedMatroskaElementsEndNoMode) {
  for (const char* fixture : {"unknown_codec_30000", "unknown_codec_600000"}) {
    SCOPED_TRACE(fixture);
    HALVIT_FIXTURE_OR_SKIP(input, fixture);
    {
      Video video({"probe", input});
      ASSERT_TRUE(video.spawned());
      EXPECT_EQ(video.wait(60s), 1) << video.err();
      EXPECT_TRUE(contains(video.out(), "  verdict    cannot stream: This machine cannot decode "
                                        "V_ZZZZ video.\n"))
          << video.out();
    }
    {
      Video video({"play", input, "--seconds", "1"});
      ASSERT_TRUE(video.spawned());
      EXPECT_EQ(video.wait(60s), 1) << video.err();
      EXPECT_TRUE(contains(video.out(), "  video      V_ZZZZ ")) << video.out();
    }
    {
      Video video({"transcode", input, input + ".mp4"});
      ASSERT_TRUE(video.spawned());
      EXPECT_EQ(video.wait(60s), 1) << video.err();
      EXPECT_TRUE(contains(video.err(), "  failed: This machine has no decoder for this video"))
          << video.err();
    }
    // Refused before any connection: the wall's address is never dialled.
    testing::ClientProcess stream(HALVIT_CLIENT_EXE,
                                  {"stream", "--signal", "127.0.0.1:9", "--file", input}, "video");
    ASSERT_TRUE(stream.spawned());
    EXPECT_EQ(stream.wait(60s), 3) << stream.err();
    EXPECT_TRUE(contains(stream.err(), "video file: This machine cannot decode V_ZZZZ video."))
        << stream.err();
  }
}

TEST(VideoMode, PlayPassesAv1ThroughAndDecodesIt) {
  HALVIT_FIXTURE_OR_SKIP(input, "av1_halves");
  Video video({"play", input, "--seconds", "2"});
  ASSERT_TRUE(video.spawned());
  EXPECT_EQ(video.wait(60s), 0) << video.err();
  const std::string out = video.out();
  EXPECT_TRUE(contains(out, "\n  audio out  48000 Hz  2 ch\n")) << out;
  const long units = numberAfter(out, "\n  played 2 s (passthrough): ");
  EXPECT_GE(units, 40) << out;  // 30 a second, less start-up
  EXPECT_TRUE(contains(out, " access units (")) << out;
  EXPECT_TRUE(contains(out, " IDR), 0 NV12 frames, max gap ")) << out;
  EXPECT_EQ(numberAfter(out, "\n  first keyframe carries sequence header: yes; encoder sent "),
            units)
      << out;
  EXPECT_EQ(numberAfter(out, "\n  dav1d decoded "), units) << out;
  EXPECT_TRUE(contains(out, " of " + std::to_string(units) + " (0 decode errors), ")) << out;
  EXPECT_GT(numberAfter(out, "\n  audio peak "), 1000) << out;
}

TEST(VideoMode, PlayLiveDecodesFramesAndCanLeaveTheSoundIdle) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_halves");
  Video video({"play", input, "--seconds", "1", "--live", "--audio-idle"});
  ASSERT_TRUE(video.spawned());
  EXPECT_EQ(video.wait(60s), 0) << video.err();
  const std::string out = video.out();
  EXPECT_TRUE(contains(out, "\n  played 1 s (live): 0 access units (0 IDR), ")) << out;
  EXPECT_GT(numberAfter(out, " IDR), "), 10) << out;  // NV12 frames
  EXPECT_FALSE(contains(out, "first keyframe carries")) << out;
  EXPECT_FALSE(contains(out, "audio out")) << out;
  EXPECT_TRUE(out.ends_with("\n  audio peak 0 (audio not pulled)\n")) << out;
}

TEST(VideoMode, PlayWithADroppedUnitHandsTheEncoderOneLess) {
  HALVIT_FIXTURE_OR_SKIP(input, "h264_halves");
  Video video({"play", input, "--seconds", "2", "--drop", "2"});
  ASSERT_TRUE(video.spawned());
  EXPECT_EQ(video.wait(60s), 0) << video.err();
  const std::string out = video.out();
  const long units = numberAfter(out, "\n  played 2 s (passthrough): ");
  const long sent = numberAfter(out, "; encoder sent ");
  EXPECT_GE(units, 40) << out;
  EXPECT_GT(sent, 0) << out;
  EXPECT_LT(sent, units) << out;
  EXPECT_TRUE(contains(out, "\n  first keyframe carries SPS: yes; ")) << out;
  EXPECT_FALSE(contains(out, "dav1d")) << out;
}

// What the program says of files it cannot use, or uses in part: a damaged
// default track gives way to the next one and is blamed, not the machine,
// and so is a track that gives no picture where nothing else plays; a file
// that is not media, and any file while the media library does not load,
// are said alike by probe and transcode; a keyframe gap just over its limit
// shows the digit that puts it over, in the summary line and the issue alike.
TEST(VideoMode, TheWordsSayWhatIsAtFault) {
  const struct {
    const char* verb;
    const char* fixture;
    bool withoutLibrary;
    int exit;
    std::vector<std::string> said;
  } cases[] = {
      {"probe", "damaged_defaults_mkv", false, 0,
       {"  (track 2 of 2)\n", "  verdict    PASSTHROUGH",
        "    ! Video track 1 of 2 (H.264) is the one marked to play, but no picture could be "
        "decoded from it: track 2 plays instead.\n",
        "    ! Audio track 1 of 2 (MP3) is the one marked to play, but no sound could be "
        "decoded from it: track 2 plays instead.\n"}},
      {"probe", "h264_no_parameter_sets_mkv", false, 1,
       {"  verdict    cannot stream: No picture could be decoded from the video track: its H.264 "
        "data looks damaged or incomplete.\n"}},
      {"transcode", "h264_no_parameter_sets_mkv", false, 1,
       {"  failed: No picture could be decoded from the video track: its H.264 data looks "
        "damaged or incomplete.\n"}},
      {"probe", "garbage", false, 1,
       {"  verdict    cannot stream: This file cannot be played: it looks damaged or incomplete "
        "(0x"}},
      {"transcode", "garbage", false, 1,
       {"  failed: This file cannot be played: it looks damaged or incomplete (0x"}},
      {"probe", "h264_aac", true, 1,
       {"  verdict    cannot stream: The media library (FFmpeg) did not load, so no video file "
        "can be read: "}},
      {"transcode", "h264_aac", true, 1,
       {"  failed: The media library (FFmpeg) did not load, so no video file can be read: "}},
      {"probe", "h264_keys_5s001_mkv", false, 0,
       {"IDR every 5.001 s, ", "    - Keyframes 5.001 s apart - "}},
  };
  const fs::path scratch = fs::temp_directory_path() / ("halvit-words-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  const std::string module = (scratch / "not-a-module.so").string();
  std::ofstream(module) << "not a shared object\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.fixture + (c.withoutLibrary ? " without the library" : ""));
    HALVIT_FIXTURE_OR_SKIP(input, c.fixture);
    std::vector<std::string> args = {c.verb, input};
    if (std::string(c.verb) == "transcode") args.push_back((scratch / "out.mp4").string());
    if (c.withoutLibrary) ::setenv("HALVIT_MEDIA_IO_MODULE", module.c_str(), 1);
    Video video(args);
    ::unsetenv("HALVIT_MEDIA_IO_MODULE");
    ASSERT_TRUE(video.spawned());
    EXPECT_EQ(video.wait(60s), c.exit) << video.err();
    const std::string said = video.out() + video.err();
    for (const std::string& words : c.said) EXPECT_TRUE(contains(said, words)) << said;
    // Neither the machine nor the file is blamed for what is not theirs.
    EXPECT_FALSE(contains(said, "this machine")) << said;
    EXPECT_FALSE(contains(said, "This machine")) << said;
    EXPECT_FALSE(contains(said, "not a media format")) << said;
    EXPECT_FALSE(contains(said, "this file as media")) << said;
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

// The probe's figures and names are the file's own: a keyframe gap judged
// in the file's ticks (0.3 us over 5 s is over it, and reads so), the
// library's stream limit named as such, FFV1 by its name, no decode limit
// of H.264 said of a codec the wall never takes as it is, and no keyframe
// spacing for frames shown without one.
TEST(VideoMode, FiguresAndNamesAreTheFilesOwn) {
  const struct {
    const char* fixture;
    int exit;
    std::vector<std::string> said;
    std::vector<std::string> unsaid;
  } cases[] = {
      {"h264_keys_5s_300ns", 0,
       {"IDR every 5.0000003 s, ", "    - Keyframes 5.0000003 s apart - "},
       {"5.00 s"}},
      {"tracks_1025", 1,
       {"  verdict    cannot stream: The file has more than 1000 tracks, more than the media "
        "library (FFmpeg) reads from one file.\n"},
       {"out of memory"}},
      {"red_ffv1_20000x1", 0,
       {"  video      FFV1 ", "    - Video is FFV1 - the wall receives H.264 or AV1 as is.\n"},
       {"decode limit", "FFmpeg video codec"}},
      // Its only keyframes an edit list hides: no spacing of keyframes it never shows.
      {"edit_h264_between", 0, {"             no IDR among the frames shown, "}, {"IDR every"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    HALVIT_FIXTURE_OR_SKIP(input, c.fixture);
    Video video({"probe", input});
    ASSERT_TRUE(video.spawned());
    EXPECT_EQ(video.wait(60s), c.exit) << video.err();
    // What the probe prints; the log beside it names the library's decoder as
    // the library does.
    const std::string said = video.out();
    for (const std::string& words : c.said) EXPECT_TRUE(contains(said, words)) << said;
    for (const std::string& words : c.unsaid) EXPECT_FALSE(contains(said, words)) << said;
  }
}

}  // namespace
}  // namespace halvit
