// Whether a video file goes to the wall as it is or is encoded live: the
// options a file source starts with, re-encodes of real files checked
// against test walls with different decoders, and a re-encoded file streamed
// as it is and decoded at the test wall.
#include "app/video_file_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/launch_helpers.h"
#include "app/wall_controller_fixture.h"
#include "media/media_fixtures.h"
#include "stream/source_session.h"
#include "wall/luma_probe.h"
#include "wall/test_wall.h"
#include "wall/webrtc_answerer.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The path is never opened. The options are built from the probe's fields alone, so no file is
// needed.
VideoFileProbe probeOf(const std::string& fileName, const std::string& codecId, bool passthrough,
                       double fps) {
  VideoFileProbe p;
  p.ok = true;
  p.path = "/media/" + fileName;
  p.fileName = fileName;
  p.videoCodecId = codecId;
  p.width = 1280;
  p.height = 720;
  p.fps = fps;
  p.videoKbps = 2400;
  p.passthrough = passthrough;
  return p;
}

// The label is the file name without its last extension, plus the copy's number when there are
// several: index 2 of 3 gives "trailer.final 3", index 0 of 1 gives no number. The frame rate is
// rounded to a whole number, 23.976 to 24 and 59.5 to 60. A rate of 0, or one that rounds to 0
// such as 0.2, becomes 30.
TEST(VideoFileSourceOptions, TheProbesVerdictDecidesHowTheFileIsSent) {
  struct Case {
    const char* name;
    VideoFileProbe probe;
    // `copy` counts from 0, the number shown in the label from 1.
    int copy, count;
    const char* label;
    int fps;
    const char* codec;
  } cases[] = {
      {"as is keeps the file's codec", probeOf("trailer.final.mp4", "h264", true, 29.97), 0, 1,
       "trailer.final", 30, "h264"},
      {"live takes the asked codec", probeOf("trailer.final.mp4", "hevc", false, 23.976), 2, 3,
       "trailer.final 3", 24, "vp9"},
      {"AV1 as is", probeOf("clip.mkv", "av1", true, 0), 0, 2, "clip 1", 30, "av1"},
      {"a name without a dot stays whole", probeOf("clip", "h264", false, 59.5), 0, 1, "clip", 60,
       "vp9"},
      {"a leading dot is no extension", probeOf(".hidden", "h264", true, 25), 0, 1, ".hidden", 25,
       "h264"},
      {"only the last extension goes", probeOf(".hidden.tar.mkv", "h264", true, 25), 0, 1,
       ".hidden.tar", 25, "h264"},
      {"a rate that rounds to nothing is no rate", probeOf("slow.mp4", "h264", false, 0.2), 0, 1,
       "slow", 30, "vp9"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // "vp9" is the codec asked for. It counts only for a live encode; a file sent as it is keeps
    // its own codec, since nothing encodes it again.
    const SourceOptions o = videoFileSourceOptions(k.probe, k.copy, k.count, "vp9");
    EXPECT_EQ(o.kind, kSourceSynthetic);
    EXPECT_EQ(o.syntheticIndex, k.copy);
    EXPECT_EQ(o.file, k.probe.path);
    EXPECT_EQ(o.passthrough, k.probe.passthrough);
    EXPECT_EQ(isPassthroughFile(o), k.probe.passthrough);
    EXPECT_EQ(o.codec, k.codec);
    EXPECT_EQ(o.label, k.label);
    EXPECT_EQ(o.fps, k.fps);
    EXPECT_EQ(o.fileKbps, 2400);
    EXPECT_EQ(o.syntheticWidth, 1280);
    EXPECT_EQ(o.syntheticHeight, 720);
    EXPECT_FALSE(o.cursor);
    EXPECT_FALSE(o.audio);
  }
  // A long name is cut like any label.
  const SourceOptions longName =
      videoFileSourceOptions(probeOf(std::string(80, 'x') + ".mp4", "h264", true, 30), 0, 1, "");
  EXPECT_EQ(longName.label, std::string(64, 'x'));
}

// One entry of the list as the wall announces it in its source configuration. A maximum of 0 is no
// limit.
json decoder(const std::string& codec, bool hardware, int maxWidth, int maxHeight) {
  return {{"codec", codec}, {"hardware", hardware}, {"maxWidth", maxWidth}, {"maxHeight", maxHeight}};
}

class VideoFileSourceTest : public test::WallControllerTest {
 protected:
  // A copy of a fixture in the test's own folder, so that re-encodes land there.
  std::string copyOf(const std::string& fixture, const std::string& name) {
    const fs::path dir = folders_.appFolder() / "media";
    fs::create_directories(dir);
    const fs::path target = dir / name;
    fs::copy_file(fixture, target, fs::copy_options::overwrite_existing);
    return target.string();
  }
  // Connects a developer-mode controller to `api`, whose source
  // configuration announces `wallDecode`.
  AppController& onWall(test::TestWallApi& api, const json& wallDecode) {
    // Patched before connecting, so the configuration the controller gets from this wall already
    // holds the decoder list.
    api.patchSourceConfig({{"wallDecode", wallDecode}});
    auto& c = connectedTo(api);
    sendJson({{"cmd", "setSettings"}, {"developerMode", true}});
    ui_.clear();
    return c;
  }
  json transcode(const std::string& path, const std::string& codec) {
    sendJson({{"cmd", "transcodeVideoFile"}, {"path", path}, {"codec", codec}});
    // Ends on any state but "running", so a failed re-encode returns at once and the caller's
    // check can print its error instead of timing out.
    const json end = ui_.waitUntil(
        "videoTranscode", [&](const json& e) { return e["path"] == path && e["state"] != "running"; },
        120s);
    // The next request would be refused while this one still counts as running.
    EXPECT_TRUE(test::waitUntil([&] { return !controller_->transcodeRunning(); }));
    return end;
  }
};

// A VP9 file never goes as is; its H.264 re-encode does, or not, by the wall.
TEST_F(VideoFileSourceTest, AReencodeIsCheckedAgainstEachWallsDecoders) {
  HALVIT_FIXTURE_OR_SKIP(fixture, "vp9_opus");
  const std::string input = copyOf(fixture, "talk.webm");
  const std::string output = (fs::path(input).parent_path() / "talk.halvit.mp4").string();
  struct Case {
    const char* name;
    json wallDecode;
    bool passthrough;
    std::vector<std::string> issues;
    // The walls spell the codec both as "H264" and as "h264", and either has to match the probe's
    // "h264".
    std::vector<std::string> warnings;
  } cases[] = {
      {"H.264 in hardware", {{"known", true}, {"codecs", {decoder("H264", true, 3840, 2160)}}},
       true, {}, {}},
      {"H.264 on the CPU, any size", {{"known", true}, {"codecs", {decoder("h264", false, 0, 0)}}},
       true, {}, {"This wall decodes H.264 on its CPU, not in hardware."}},
      {"H.264 only smaller", {{"known", true}, {"codecs", {decoder("H264", true, 128, 96)}}},
       false, {"This wall decodes H.264 up to 128x96."}, {}},
      {"AV1 only", {{"known", true}, {"codecs", {decoder("AV1", true, 0, 0)}}}, false,
       {"This wall does not decode H.264."}, {}},
      {"no decoder list", {{"known", false}, {"codecs", json::array()}}, true, {}, {}},
  };
  // Each case re-encodes the same input to the same output, so from the second case on the output
  // already exists and must not stop the new run.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::TestWallApi api;
    auto& c = onWall(api, k.wallDecode);

    const json done = transcode(input, "h264");
    ASSERT_EQ(done["state"], "done") << done.dump();
    EXPECT_EQ(done["output"], output);
    EXPECT_TRUE(fs::is_regular_file(output));
    // Drops the four characters of ".mp4" to form "talk.halvit.partial.mp4", which must not be
    // left behind after a success.
    EXPECT_FALSE(fs::exists(output.substr(0, output.size() - 4) + ".partial.mp4"));
    const json& info = done["info"];
    EXPECT_EQ(info["ok"], true) << info.dump();
    EXPECT_EQ(info["path"], output);
    EXPECT_EQ(info["video"]["codecId"], "h264");
    EXPECT_EQ(info["passthrough"], k.passthrough) << info.dump();
    // An empty vector becomes an empty JSON array, not null, as the event has it.
    EXPECT_EQ(info["issues"], json(k.issues));
    EXPECT_EQ(info["warnings"], json(k.warnings));
    // The folder is writable, so there is no retry line, and a success logs nothing itself.
    EXPECT_EQ(ui_.logs(), std::vector<std::string>{});

    // The original is offered its re-encode exactly when this wall takes it.
    sendJson({{"cmd", "probeVideoFile"}, {"path", input}});
    const json fileInfo = ui_.waitFor("videoFileInfo", 1, 60s).at(0);
    EXPECT_EQ(fileInfo["info"]["video"]["codecId"], "vp9");
    EXPECT_EQ(fileInfo["info"]["passthrough"], false);
    EXPECT_EQ(fileInfo.contains("reencoded"), k.passthrough) << fileInfo.dump();
    if (k.passthrough) EXPECT_EQ(fileInfo["reencoded"].at(0)["path"], output);

    // A source of the re-encode goes as it is or is encoded live to match.
    const SourceOptions options =
        videoFileSourceOptions(c.probeVideoFileForWall(output), 0, 1, "vp8");
    EXPECT_EQ(options.passthrough, k.passthrough);
    // Sent as it is, the source keeps the file's H.264; encoded live, it takes the "vp8" asked for
    // above.
    EXPECT_EQ(options.codec, k.passthrough ? "h264" : "vp8");

    // The fixture owns the controller, which would otherwise outlive this case's `api`. `c` must
    // not be used after the reset.
    controller_->shutdown();
    controller_.reset();
    ui_.clear();
  }
}

// A file the wall cannot decode, re-encoded on request into the codec it
// can, then sent as it is: the wall decodes the file's own picture.
TEST_F(VideoFileSourceTest, AReencodedFileIsStreamedAsItIsAndDecodedAtTheWall) {
  struct Case {
    const char* fixture;
    const char* wallCodec;  // the one codec the wall decodes
    const char* command;    // the re-encode asked for
    const char* codecId;
  } cases[] = {
      {"av1_halves", "H264", "h264", "h264"},
      {"h264_halves", "AV1", "av1", "av1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fixture);
    HALVIT_FIXTURE_OR_SKIP(fixture, k.fixture);  // white left half, black right half
    const std::string input = copyOf(fixture, std::string(k.fixture) + ".mp4");

    test::TestWall wall;
    // Declared before the answerer because its callback holds a reference to this probe;
    // destruction runs in reverse, so the answerer goes first.
    test::LumaProbe luma;
    test::WebRtcAnswerer::Options answering;
    // The wall side accepts this one codec, so a stream in the file's original codec could not
    // produce the frames counted below.
    answering.videoCodecs = {k.wallCodec};
    answering.onLuma = [&luma](const std::uint8_t* y, int stride, int w, int h) {
      luma.take(y, stride, w, h);
    };
    test::WebRtcAnswerer answerer(wall, answering);
    test::TestWallApi api;
    api.setSignaling(wall.port(), "/", false);
    auto& c = onWall(api, {{"known", true}, {"codecs", {decoder(k.wallCodec, true, 0, 0)}}});

    // Not as it is: the wall lacks the file's codec.
    const VideoFileProbe original = c.probeVideoFileForWall(input);
    // `ok` has to hold although the wall lacks the codec: it means this machine can decode the
    // file, which the re-encode depends on.
    ASSERT_TRUE(original.ok) << original.error;
    EXPECT_FALSE(original.passthrough);

    const json done = transcode(input, k.command);
    ASSERT_EQ(done["state"], "done") << done.dump();
    EXPECT_EQ(done["info"]["passthrough"], true) << done.dump();
    // Probes the re-encoded file as a new source would, so the options below rest on the wall
    // check and not on the event's JSON.
    const VideoFileProbe probe = c.probeVideoFileForWall(done["output"]);
    const SourceOptions options = videoFileSourceOptions(probe, 0, 1, "vp8");
    ASSERT_TRUE(options.passthrough);
    EXPECT_EQ(options.codec, k.codecId);

    TransportConfig config;
    config.signalHost = "127.0.0.1";
    config.signalPort = wall.port();
    config.signalPath = "/";
    config.clientId = "client-1";
    config.clientLabel = "Test Client";
    config.iceServers = test::loopbackWallConfig(wall.port()).iceServers;
    SourceSession session(AppController::newStreamId(), config, options);
    ASSERT_TRUE(session.start());
    // The session has to be registered with the signaling side before the wall can ask it for an
    // offer, so the request below waits for its hello.
    ASSERT_TRUE(wall.waitForMessages("hello", 1, 30s));
    wall.send(R"({"type":"request_reoffer"})");
    EXPECT_TRUE(answerer.waitFor(
        [](const test::ReceivedMedia& m) { return m.connected && m.videoFrames >= 30; }, 30s))
        << "frames " << answerer.media().videoFrames;
    const test::ReceivedMedia media = answerer.media();
    EXPECT_EQ(media.lastCodec, k.wallCodec);
    // The picture arrives in the file's own size, so it was not scaled on the way.
    EXPECT_EQ(media.width, probe.width);
    EXPECT_EQ(media.height, probe.height);
    int left = 0, right = 0, corner = 0;
    luma.read(left, right, corner);
    // Video luma usually runs from 16 for black to 235 for white. The limits 200 and 40 leave room
    // for compression losses and still fail on a blank or mirrored picture.
    EXPECT_GT(left, 200);
    EXPECT_LT(right, 40);
    // Stopped while the wall and the answerer it talks to are still alive.
    session.stop();

    controller_->shutdown();
    controller_.reset();
    ui_.clear();
  }
}

}  // namespace
}  // namespace halvit
