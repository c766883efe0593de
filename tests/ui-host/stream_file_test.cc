// "stream --file" as the real program against the test wall and its
// answerer: H.264 and AV1 files passed through with their own pictures and
// sound, a file that needs a live encode, "--live", and a passthrough stream
// on a lossy link turned into a live encode.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/media_fixtures.h"
#include "os/media_io.h"
#include "stream/webrtc_transport.h"
#include "support/log_capture.h"
#include "ui-host/child_process.h"
#include "ui-host/program_copy.h"
#include "wall/luma_probe.h"
#include "wall/test_wall.h"
#include "wall/webrtc_answerer.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FileClient : public testing::ClientProcess {
 public:
  FileClient(const test::TestWall& wall, const std::string& file, std::vector<std::string> extra = {},
             const std::string& exe = HALVIT_CLIENT_EXE)
      : ClientProcess(exe, args(wall, file, std::move(extra)), "stream-file") {}
  std::string log() const {
    const auto logs = testing::filesWithPrefix(logFolder(), "Log_");
    return logs.empty() ? std::string() : testing::readFile(logs.back());
  }

 private:
  static std::vector<std::string> args(const test::TestWall& wall, const std::string& file,
                                       std::vector<std::string> extra) {
    std::vector<std::string> all = {"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()),
                                    "--file", file, "--label", "Lobby Loop"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
};

// Starts the client's stream on the wall and waits for `frames` decoded
// pictures; empty when they came, else what went wrong.
std::string streamReaches(const FileClient& client, test::TestWall& wall,
                          const test::WebRtcAnswerer& answerer, long long frames) {
  if (!client.spawned()) return "the program did not start";
  if (!wall.waitForMessages("hello", 1, 30s)) return "no hello\n" + client.err();
  if (!wall.send(R"({"type":"request_reoffer"})")) return "no connection to send on";
  if (!answerer.waitFor(
          [frames](const test::ReceivedMedia& m) { return m.connected && m.videoFrames >= frames; },
          30s))
    return "frames " + std::to_string(answerer.media().videoFrames) + "\n" + client.err();
  return {};
}

struct Passthrough {
  std::string fixture;
  std::string codec;  // as the answerer names it
  std::string logLine;
};

class StreamFilePassthrough : public ::testing::TestWithParam<Passthrough> {};

TEST_P(StreamFilePassthrough, TheWallDecodesTheFilesOwnPicturesAndSoundAcrossTheLoop) {
  const Passthrough& p = GetParam();
  HALVIT_FIXTURE_OR_SKIP(file, p.fixture);  // white left half, black right half, 2 s at 30 fps
  test::TestWall wall;
  test::LumaProbe luma;
  test::WebRtcAnswerer::Options options;
  options.onLuma = [&luma](const std::uint8_t* y, int stride, int w, int h) {
    luma.take(y, stride, w, h);
  };
  test::WebRtcAnswerer answerer(wall, options);
  // As installed: the media module is taken from beside the program.
  testing::ProgramCopy install(HALVIT_CLIENT_EXE, HALVIT_TEST_PAGE, "stream-file");
  FileClient client(wall, file, {}, install.exe());
  ASSERT_EQ(streamReaches(client, wall, answerer, 15), "");
  const fs::path module = install.dir() / os::kMediaIoModuleFile;
  EXPECT_NE(testing::readFile("/proc/" + std::to_string(client.pid()) + "/maps").find(module.string() + "\n"),
            std::string::npos);

  // Six seconds span three seams between passes: the file's 30 fps keep
  // coming through them (the receiver's decode is bursty, so the bounds are
  // loose; the seams themselves are timed exactly by the capture's tests).
  const long long before = answerer.media().videoFrames;
  std::this_thread::sleep_for(6s);
  const test::ReceivedMedia media = answerer.media();
  EXPECT_GE(media.videoFrames - before, 120) << "frames in 6 s\n" << client.out();
  EXPECT_LE(media.videoFrames - before, 240);
  EXPECT_EQ(media.lastCodec, p.codec);
  EXPECT_EQ(media.width, 320);
  EXPECT_EQ(media.height, 240);
  int left = 0, right = 0, corner = 0;
  luma.read(left, right, corner);
  EXPECT_GT(left, 200);
  EXPECT_LT(right, 40);
  EXPECT_GT(corner, 200);
  // The file's tone, not silence.
  EXPECT_GT(media.audioFrames, 0);
  EXPECT_GT(media.audioPeak, 3000);

  client.signal(SIGINT);
  EXPECT_EQ(client.wait(10s), 0) << client.err();
  const std::string out = client.out();
  EXPECT_NE(out.find("  file=" + fs::path(file).filename().string() + "  passthrough (no re-encode)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  connected=1  captured="), std::string::npos) << out;
  const std::string log = client.log();
  EXPECT_NE(log.find(p.logLine), std::string::npos) << log;
  EXPECT_NE(log.find("looped - pass 2"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, StreamFilePassthrough,
    ::testing::Values(Passthrough{"h264_halves", "H264", "320x240 as passthrough H.264"},
                      Passthrough{"av1_halves", "AV1", "320x240 as passthrough AV1"}),
    [](const auto& info) { return info.param.codec; });

// "--no-audio" holds for a file too: its pictures go, its sound does not.
// A passed-through file starts when the wall can take it: the first
// picture the wall decodes is the file's first keyframe (its white first
// second), not the next keyframe 5 s on that a file started before the
// stream was up would wait for.
TEST(StreamFile, APassedThroughFileStartsAtItsFirstKeyframe) {
  HALVIT_FIXTURE_OR_SKIP(file, "h264_white_start_keys_5s");
  test::TestWall wall;
  std::mutex mutex;
  int firstLuma = -1;
  std::chrono::steady_clock::time_point firstAt;
  test::WebRtcAnswerer::Options options;
  options.onLuma = [&](const std::uint8_t* y, int stride, int w, int h) {
    std::lock_guard<std::mutex> lock(mutex);
    if (firstLuma >= 0) return;
    firstLuma = y[static_cast<std::size_t>(h / 2) * stride + w / 2];
    firstAt = std::chrono::steady_clock::now();
  };
  test::WebRtcAnswerer answerer(wall, options);
  FileClient client(wall, file);
  ASSERT_TRUE(client.spawned());
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 30s)) << client.err();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const test::ReceivedMedia& m) { return m.videoFrames >= 1; }, 30s))
      << client.err();
  client.signal(SIGINT);
  EXPECT_EQ(client.wait(10s), 0) << client.err();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_GT(firstLuma, 200) << "the first picture is the file's first, white";
  const double seconds = std::chrono::duration<double>(firstAt - asked).count();
  ::testing::Test::RecordProperty("secondsToFirstPicture", std::to_string(seconds));
  EXPECT_LT(seconds, 5.0) << "the next keyframe is 5 s on";
  const std::string log = client.log();
  EXPECT_EQ(log.find("resumed on IDR after holding"), std::string::npos) << log;
  EXPECT_NE(log.find("' starts: its stream took the first picture "), std::string::npos) << log;
}

TEST(StreamFile, NoAudioLeavesTheFilesSoundOut) {
  HALVIT_FIXTURE_OR_SKIP(file, "h264_halves");
  test::TestWall wall;
  test::WebRtcAnswerer answerer(wall);
  FileClient client(wall, file, {"--no-audio"});
  ASSERT_EQ(streamReaches(client, wall, answerer, 15), "");
  // Two seconds of the file's tone would peak far above this.
  std::this_thread::sleep_for(2s);
  EXPECT_LT(answerer.media().audioPeak, 100);
  EXPECT_NE(client.out().find("  audio=0\n"), std::string::npos) << client.out();
  client.signal(SIGINT);
  EXPECT_EQ(client.wait(10s), 0) << client.err();
}

// A file streamed without sound, by "--no-audio" or because it has none,
// offers the wall no audio track to fill with silence.
TEST(StreamFile, NoSoundToSendOffersNoAudioTrack) {
  HALVIT_FIXTURE_OR_SKIP(withSound, "h264_halves");
  HALVIT_FIXTURE_OR_SKIP(silent, "h264_one_key");
  struct Case {
    std::string file;
    std::vector<std::string> extra;
    bool audioTrack;
  };
  const Case cases[] = {
      {withSound, {}, true},
      {withSound, {"--no-audio"}, false},
      {silent, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + ::testing::PrintToString(c.extra));
    test::TestWall wall;
    FileClient client(wall, c.file, c.extra);
    ASSERT_TRUE(client.spawned());
    ASSERT_TRUE(wall.waitForMessages("hello", 1, 30s)) << client.err();
    ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
    ASSERT_TRUE(wall.waitForMessages("offer", 1, 30s)) << client.err();
    const auto offer = nlohmann::json::parse(wall.messagesOfType("offer").front());
    const std::string sdp = offer.value("sdp", "");
    EXPECT_NE(sdp.find("m=video "), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("m=audio ") != std::string::npos, c.audioTrack) << sdp;
    client.signal(SIGINT);
    EXPECT_EQ(client.wait(10s), 0) << client.err();
  }
}

// A picture 3 wide is decoded, padded and encoded under glibc's checking
// allocator (outside a sanitizer's build), without a write past a buffer.
// A codec asked for that this machine cannot encode live (H.264 without a
// hardware encoder) is said, and the wall gets the usual order's first.
TEST(StreamFile, FilesThatCannotPassThroughAreEncodedLive) {
  HALVIT_FIXTURE_OR_SKIP(vp9, "vp9_opus");  // VP9 cannot pass through: always live
  HALVIT_FIXTURE_OR_SKIP(h264, "h264_halves");
  HALVIT_FIXTURE_OR_SKIP(thin, "red_vp9_3x81");
  struct Case {
    std::string file;
    std::vector<std::string> extra;
    std::string fileLine;
    std::string codec;
  };
  const auto encodable = listEncodableCodecs();
  const bool h264Here = std::find(encodable.begin(), encodable.end(), "H264") != encodable.end();
  const Case cases[] = {
      {vp9, {}, "decoded + encoded live", ""},
      {thin, {}, "decoded + encoded live", ""},
      // "--live" overrides a file that could pass through; the line still
      // reports the probe's verdict.
      {h264, {"--live", "--codec", "VP8"}, "passthrough (no re-encode)", "VP8"},
      {vp9,
       {"--codec", "h264"},
       h264Here ? "decoded + encoded live"
                : "  codec=H264 cannot be encoded live on this machine - offering VP9 first\n",
       h264Here ? "H264" : "VP9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    test::TestWall wall;
    test::WebRtcAnswerer answerer(wall);
    std::optional<testing::CheckingAllocator> checked;
    if (c.file == thin) checked.emplace();
    FileClient client(wall, c.file, c.extra);
    checked.reset();
    ASSERT_EQ(streamReaches(client, wall, answerer, 20), "");
    const test::ReceivedMedia media = answerer.media();
    if (!c.codec.empty()) {
      EXPECT_EQ(media.lastCodec, c.codec) << client.log();
    }
    EXPECT_GT(media.width, 0);
    client.signal(SIGINT);
    EXPECT_EQ(client.wait(10s), 0) << client.err();
    EXPECT_NE(client.out().find(c.fileLine), std::string::npos) << client.out();
    EXPECT_NE(client.log().find("decoded for live encode"), std::string::npos) << client.log();
  }
}

// A picture wider than the codec takes reaches the wall fitted to the
// codec's longest side first and padded to the encoders' smallest after,
// one factor for both sides: a 20000x1 red line is 8192 wide for VP9 and
// AV1 and 4096 for VP8, two rows of full red in a 16-row frame whose other
// rows are black, as the wall's decoder hands them out.
TEST(StreamFile, APictureWiderThanTheCodecTakesKeepsItsRowsAtTheWall) {
  HALVIT_FIXTURE_OR_SKIP(file, "red_ffv1_20000x1");
  struct Case {
    std::string codec;
    int width;
  };
  for (const Case& c : {Case{"VP8", 4096}, Case{"VP9", 8192}, Case{"AV1", 8192}}) {
    SCOPED_TRACE(c.codec);
    test::TestWall wall;
    std::mutex mutex;
    int width = 0;
    int height = 0;
    std::vector<int> rows;  // the latest picture's rows' mean luma
    std::vector<int> ends;  // its luma at the picture row's two ends
    test::WebRtcAnswerer::Options options;
    options.videoCodecs = {c.codec};
    options.onLuma = [&](const std::uint8_t* y, int stride, int w, int h) {
      std::lock_guard<std::mutex> lock(mutex);
      width = w;
      height = h;
      rows.assign(static_cast<std::size_t>(h), 0);
      for (int r = 0; r < h; ++r) {
        long long sum = 0;
        for (int x = 0; x < w; ++x) sum += y[static_cast<std::size_t>(r) * stride + x];
        rows[static_cast<std::size_t>(r)] = static_cast<int>(sum / w);
      }
      const std::uint8_t* middle = y + static_cast<std::size_t>(h / 2 - 1) * stride;
      ends = {middle[2], middle[w - 3]};
    };
    test::WebRtcAnswerer answerer(wall, options);
    FileClient client(wall, file, {"--codec", c.codec});
    ASSERT_EQ(streamReaches(client, wall, answerer, 15), "");
    client.signal(SIGINT);
    EXPECT_EQ(client.wait(10s), 0) << client.err();
    std::lock_guard<std::mutex> lock(mutex);
    // The codec's side, unless the library's own adaptation took the picture
    // lower on a busy machine: never wider, and the frame 16 rows all the same.
    EXPECT_LE(width, c.width);
    EXPECT_GE(width, c.width / 2);
    ASSERT_EQ(height, 16);
    // Rows 6 and 7 are the picture (red's luma is 81), the rest its padding.
    for (int r = 0; r < height; ++r) {
      SCOPED_TRACE("row " + std::to_string(r));
      if (r == 6 || r == 7)
        EXPECT_NEAR(rows[static_cast<std::size_t>(r)], 81, 12);
      else
        EXPECT_NEAR(rows[static_cast<std::size_t>(r)], 16, 8);
    }
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_NEAR(ends[0], 81, 16) << "the line's left end";
    EXPECT_NEAR(ends[1], 81, 16) << "the line's right end";
  }
}

// What the file's reader finds damaged or missing is said on the terminal
// while the file streams, for every kind of damage after the header, with
// where: the numbers themselves are the media tests' table.
TEST(StreamFile, DamageFoundWhileStreamingIsSaid) {
  struct Kind {
    const char* fixture;
    const char* said;
  };
  const Kind kinds[] = {{"damaged_cluster_cut", "': The file ends early, at 1."},
                        {"damaged_box_cut", "': The file ends early, at 1."},
                        {"damaged_bad_lace", "': The file is damaged from 1.1"},
                        {"damaged_lost_run", "': The file is damaged from 1.2"}};
  struct Streaming {
    std::unique_ptr<test::TestWall> wall;
    std::unique_ptr<test::WebRtcAnswerer> answerer;
    std::unique_ptr<FileClient> client;
  };
  std::vector<Streaming> all;
  for (const Kind& k : kinds) {
    HALVIT_FIXTURE_OR_SKIP(file, k.fixture);
    Streaming s;
    s.wall = std::make_unique<test::TestWall>();
    s.answerer = std::make_unique<test::WebRtcAnswerer>(*s.wall);
    s.client = std::make_unique<FileClient>(*s.wall, file);
    all.push_back(std::move(s));
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(kinds[i].fixture);
    ASSERT_EQ(streamReaches(*all[i].client, *all[i].wall, *all[i].answerer, 10), "");
  }
  // The first pass ends within its 3 s.
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(kinds[i].fixture);
    FileClient& client = *all[i].client;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (client.err().find(kinds[i].said) == std::string::npos &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    client.signal(SIGINT);
    EXPECT_EQ(client.wait(10s), 0) << client.err();
    EXPECT_NE(client.err().find(kinds[i].said), std::string::npos) << client.err();
  }
}

// A turned file announces the size the wall shows, passed through (where
// the wall turns it) as when encoded live (where it comes turned).
TEST(StreamFile, CaptureConfigAnnouncesTheShownSize) {
  HALVIT_FIXTURE_OR_SKIP(file, "h264_quadrants_rotated");  // 640x360, shown 360x640
  for (const auto& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--live", "--codec", "VP8"}}) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    test::TestWall wall;
    test::WebRtcAnswerer answerer(wall);
    FileClient client(wall, file, extra);
    ASSERT_EQ(streamReaches(client, wall, answerer, 20), "");
    ASSERT_TRUE(wall.waitForMessages("capture_config", 1, 10s)) << client.err();
    const auto config = nlohmann::json::parse(wall.messagesOfType("capture_config").back());
    EXPECT_EQ(config.value("nativeWidth", 0), 360) << config.dump();
    EXPECT_EQ(config.value("nativeHeight", 0), 640) << config.dump();
    client.signal(SIGINT);
    EXPECT_EQ(client.wait(10s), 0) << client.err();
  }
}

TEST(StreamFile, APassthroughStreamTheLinkCannotCarryBecomesALiveEncode) {
  HALVIT_FIXTURE_OR_SKIP(file, "h264_halves");
  test::TestWall wall;
  test::WebRtcAnswerer answerer(wall);
  FileClient client(wall, file);
  ASSERT_EQ(streamReaches(client, wall, answerer, 15), "");
  // A lossy link, and a wall that keeps asking for keyframes it cannot get.
  answerer.setDropPercent(40);
  const auto until = std::chrono::steady_clock::now() + 60s;
  bool restarted = false;
  while (!restarted && std::chrono::steady_clock::now() < until) {
    answerer.requestKeyFrame();
    std::this_thread::sleep_for(300ms);
    restarted = client.log().find("encoding it live instead") != std::string::npos;
  }
  ASSERT_TRUE(restarted) << client.log();
  // The new session greets the wall again and streams a live encode.
  answerer.setDropPercent(0);
  ASSERT_TRUE(wall.waitForMessages("hello", 2, 30s)) << client.err();
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  const long long before = answerer.media().videoFrames;
  ASSERT_TRUE(answerer.waitFor(
      [before](const test::ReceivedMedia& m) { return m.connected && m.videoFrames >= before + 20; },
      30s))
      << client.err();
  client.signal(SIGINT);
  EXPECT_EQ(client.wait(10s), 0) << client.err();
  const std::string log = client.log();
  const auto fallback = log.find("the network to the wall is not carrying this file as is");
  const auto live = log.find("decoded for live encode");
  ASSERT_NE(fallback, std::string::npos) << log;
  ASSERT_NE(live, std::string::npos) << log;
  EXPECT_LT(fallback, live);
}

// A file that can no longer be read while it streams: the wall hears that
// the picture stalled, and the mode ends with the file's failure code
// instead of streaming a frozen frame as "live" for ever.
TEST(StreamFile, AFileLostWhileStreamingEndsTheModeWithItsCode) {
  HALVIT_FIXTURE_OR_SKIP(fixture, "h264_aac");  // 2 s
  const fs::path file =
      fs::temp_directory_path() / ("halvit-lost-stream-" + std::to_string(::getpid()) + ".mp4");
  fs::copy_file(fixture, file, fs::copy_options::overwrite_existing);
  test::TestWall wall;
  test::WebRtcAnswerer answerer(wall);
  FileClient client(wall, file.string());
  ASSERT_EQ(streamReaches(client, wall, answerer, 10), "");
  fs::resize_file(file, 0);
  // The pass in flight may still play out from what the reader holds.
  EXPECT_EQ(client.wait(20s), 3) << client.err();
  EXPECT_NE(client.err().find("can no longer be read - stream ended"), std::string::npos)
      << client.err();
  bool stalled = false;
  for (const std::string& m : wall.messagesOfType("stream_status"))
    stalled = stalled || m.find("\"content\":\"stalled\"") != std::string::npos;
  EXPECT_TRUE(stalled) << "the wall was told";
  fs::remove(file);
}

}  // namespace
}  // namespace halvit
