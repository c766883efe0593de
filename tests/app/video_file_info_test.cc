// What the UI learns about a video file: the probe as JSON, the wall's
// decode check, the probe cache, the names of re-encoded copies, and the
// "videoFileInfo" event of the pick and probe requests.
#include "app/video_file_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/controller_fixture.h"
#include "media/media_fixtures.h"

namespace halvit {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// Starts as sendable, so a wall check can only take that away. `decodable` is about this machine,
// which has to decode a file to encode it live; what the wall decodes comes from `decoder()`.
VideoFileProbe h264Probe(int width, int height, bool decodable) {
  VideoFileProbe p;
  p.ok = true;
  p.videoCodec = "H.264";
  p.videoCodecId = "h264";
  p.width = width;
  p.height = height;
  p.videoDecodable = decodable;
  p.passthrough = true;
  return p;
}

// A maximum of 0 means no limit in that direction.
WallDecoder decoder(const std::string& codec, bool hardware, int maxWidth, int maxHeight) {
  WallDecoder d;
  d.codec = codec;
  d.hardware = hardware;
  d.maxWidth = maxWidth;
  d.maxHeight = maxHeight;
  return d;
}

TEST(VideoFileInfoTest, TheWallsDecodersDecideWhetherAFileGoesAsIs) {
  struct Case {
    const char* name;
    VideoFileProbe probe;
    // False means the wall gave no list, and the file then keeps its verdict. True with an empty
    // list is the opposite: the wall decodes nothing.
    bool known;
    std::vector<WallDecoder> decoders;
    // Turns false only when both ways are closed: the wall has no decoder for the codec and this
    // machine cannot decode the file for a live encode.
    bool ok;
    bool passthrough;
    std::vector<std::string> issues;
    std::vector<std::string> warnings;
  };
  // Already ruled out for sending as is, with its own reason. The check must leave it alone:
  // although the wall's known list is empty, the expected issues stay at "B-frames" alone.
  VideoFileProbe liveOnly = h264Probe(1280, 720, true);
  liveOnly.passthrough = false;
  liveOnly.issues = {"B-frames"};
  // Each direction is compared by itself. 1920x2160 against a limit of 0x1080 passes on width, as
  // 0 is no limit, and fails on height, 2160 being over 1080; the message prints the 0 as it
  // stands. A file that is too large stays `ok`, since it can still be encoded live. Of two H.264
  // entries the later one rules, so 3840x2160 fits 4096x2304 although the first entry would refuse
  // it.
  const Case cases[] = {
      {"larger than the wall decodes", h264Probe(3840, 2160, true), true,
       {decoder("h264", true, 1920, 1080)}, true, false,
       {"This wall decodes H.264 up to 1920x1080."}, {}},
      {"taller only", h264Probe(1920, 2160, true), true, {decoder("h264", true, 0, 1080)}, true,
       false, {"This wall decodes H.264 up to 0x1080."}, {}},
      {"no limit", h264Probe(7680, 4320, true), true, {decoder("h264", true, 0, 0)}, true, true,
       {}, {}},
      {"on the wall's CPU", h264Probe(1280, 720, true), true, {decoder("h264", false, 0, 0)}, true,
       true, {}, {"This wall decodes H.264 on its CPU, not in hardware."}},
      {"too large and on the CPU", h264Probe(3840, 2160, true), true,
       {decoder("h264", false, 1920, 1080)}, true, false,
       {"This wall decodes H.264 up to 1920x1080."},
       {"This wall decodes H.264 on its CPU, not in hardware."}},
      {"the last match counts", h264Probe(3840, 2160, true), true,
       {decoder("h264", true, 1920, 1080), decoder("h264", true, 4096, 2304)}, true, true, {}, {}},
      {"no decoder, decodable here", h264Probe(1280, 720, true), true,
       {decoder("av1", true, 0, 0)}, true, false, {"This wall does not decode H.264."}, {}},
      {"no decoder, not decodable here", h264Probe(1280, 720, false), true, {}, false, false,
       {"This wall does not decode H.264."}, {}},
      {"no list from the wall", h264Probe(1280, 720, false), false, {}, true, true, {}, {}},
      {"not sendable as is already", liveOnly, true, {}, true, false, {"B-frames"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check edits the probe in place, so it works on a copy of the table's entry.
    VideoFileProbe probe = c.probe;
    checkAgainstWallDecoders(probe, c.known, c.decoders);
    EXPECT_EQ(probe.ok, c.ok);
    EXPECT_EQ(probe.passthrough, c.passthrough);
    EXPECT_EQ(probe.issues, c.issues);
    EXPECT_EQ(probe.warnings, c.warnings);
    EXPECT_EQ(probe.error, c.ok ? ""
                                : "This file cannot be sent as is and this machine cannot decode it.");
  }
}

// Only the last extension is replaced, and only within the file name: the dot in "/my.videos/clip"
// belongs to the folder, and the leading dot of ".hidden" starts a name. Both slash styles end the
// folder part. A file that already carries the marker gets a second one, so the output never
// equals the input: "talk.halvit.mp4" becomes "talk.halvit.halvit.mp4".
TEST(VideoFileInfoTest, ReencodedCopiesAreNamedBesideTheFile) {
  struct Case {
    const char* input;
    const char* codec;
    const char* output;
  } cases[] = {
      {"/media/talk.mov", "h264", "/media/talk.halvit.mp4"},
      {"/media/talk.mov", "av1", "/media/talk.halvit-av1.mp4"},
      {"D:\\media\\talk.mov", "av1", "D:\\media\\talk.halvit-av1.mp4"},
      {"talk.final.mkv", "h264", "talk.final.halvit.mp4"},
      {"/media/clip", "h264", "/media/clip.halvit.mp4"},
      {"/my.videos/clip", "h264", "/my.videos/clip.halvit.mp4"},
      {"/media/.hidden", "h264", "/media/.hidden.halvit.mp4"},
      {"/media/talk.halvit.mp4", "h264", "/media/talk.halvit.halvit.mp4"},
      {"/media/talk.mov", "AV1", "/media/talk.halvit.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(transcodeOutputPath(c.input, c.codec), c.output) << c.input;
}

TEST(VideoFileInfoTest, ProbeJson) {
  VideoFileProbe p = h264Probe(1920, 1080, true);
  p.path = "/media/talk.mp4";
  p.fileName = "talk.mp4";
  p.container = "mp4";
  // Larger than 32 bits can hold, so a narrowing anywhere on the way to JSON would show.
  p.fileSizeBytes = 5000000000;
  p.durationMs = 90000;
  p.overallKbps = 4100;
  p.profile = "High";
  p.level = "4.1";
  p.fps = 29.97;
  p.videoKbps = 3900;
  p.keyframeIntervalSec = 2.5;
  p.keyframeAtLeast = true;
  p.rotation = 90;
  p.mirrored = true;
  p.warnings = {"w"};
  p.poster = "/9j/";
  // Taken before the audio fields are set. The "audio" key has to be present with the value null,
  // because reading a missing key of a const json object is undefined.
  const json noAudio = videoFileProbeToJson(p);
  EXPECT_TRUE(noAudio["audio"].is_null());
  p.hasAudio = true;
  p.audioCodec = "AAC";
  p.sampleRate = 48000;
  p.channels = 2;
  p.audioKbps = 128;
  p.audioDecodable = true;
  p.videoTrack = 2;
  p.videoTracks = 2;
  p.audioTrack = 1;
  p.audioTracks = 3;
  // Compares the whole object, so a key added, dropped or renamed in the wire form fails here and
  // has to be changed in both places. The flat probe fields are grouped under "video" and "audio"
  // on the way.
  EXPECT_EQ(videoFileProbeToJson(p),
            (json{{"ok", true},
                  {"error", ""},
                  {"path", "/media/talk.mp4"},
                  {"fileName", "talk.mp4"},
                  {"container", "mp4"},
                  {"fileSizeBytes", 5000000000},
                  {"durationMs", 90000},
                  {"overallKbps", 4100},
                  {"video",
                   {{"codec", "H.264"},
                    {"codecId", "h264"},
                    {"profile", "High"},
                    {"level", "4.1"},
                    {"width", 1920},
                    {"height", 1080},
                    {"fps", 29.97},
                    {"kbps", 3900},
                    {"interlaced", false},
                    {"bFrames", false},
                    {"keyframeIntervalSec", 2.5},
                    {"keyframeAtLeast", true},
                    {"rotation", 90},
                    {"mirrored", true},
                    {"decodable", true},
                    {"track", 2},
                    {"tracks", 2}}},
                  {"audio",
                   {{"codec", "AAC"},
                    {"sampleRate", 48000},
                    {"channels", 2},
                    {"kbps", 128},
                    {"decodable", true},
                    {"track", 1},
                    {"tracks", 3}}},
                  {"passthrough", true},
                  {"issues", json::array()},
                  {"warnings", {"w"}},
                  {"poster", "/9j/"}}));
}

// A controller whose probe is a table by path, counted.
class VideoFileRequestsTest : public test::ControllerTest {
 protected:
  void SetUp() override {
    dir_ = folders_.appFolder() / "test-videos";
    fs::create_directories(dir_);
  }
  // The file has to exist on disk, since its modification time and the presence of its copies
  // matter. Its content does not: the scripted probe looks only at the name.
  std::string file(const std::string& name) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << name;
    return path;
  }
  AppController& controller() {
    AppServices s = fixedServices();
    s.probeVideoFile = [this](const std::string& path) {
      // Counts the probes really made; an answer from the controller's cache does not pass through
      // here.
      ++probes_;
      std::lock_guard<std::mutex> lock(probesMutex_);
      // Looked up by bare file name, so the tables need not spell out the test folder. A name not
      // in the table gets a default probe.
      const auto found = results_.find(fs::path(path).filename().string());
      VideoFileProbe p;
      if (found != results_.end()) p = found->second;
      // Set last, because copying the table entry would overwrite it and the entries carry no
      // path.
      p.path = path;
      return p;
    };
    // Records the words it was given and returns `chosen_`. Until a test sets that, the pick ends
    // as a cancelled dialog.
    s.chooseVideoFile = [this](const VideoFileChooserTexts& texts) {
      std::lock_guard<std::mutex> lock(probesMutex_);
      asked_.push_back(texts);
      return chosen_;
    };
    auto& c = attached(std::move(s));
    sendJson({{"cmd", "setSettings"}, {"developerMode", true}});
    ui_.clear();
    return c;
  }
  // Replaces the whole source configuration, so an earlier decoder list is gone and not merged.
  // Needs `controller()` to have run first.
  void wallDecodes(std::vector<WallDecoder> decoders) {
    SourceConfig config;
    config.wallDecodeKnown = true;
    config.wallDecoders = std::move(decoders);
    controller_->setSourceConfig(config);
  }
  // A missing "reencoded" key gives an empty list. The order of the event is kept, because the
  // tests compare it.
  std::vector<std::string> reencodedPaths(const json& event) {
    std::vector<std::string> paths;
    for (const json& copy : event.value("reencoded", json::array())) paths.push_back(copy["path"]);
    return paths;
  }

  fs::path dir_;
  // Atomic, as the tests read it without taking `probesMutex_`.
  std::atomic<int> probes_{0};
  std::mutex probesMutex_;
  std::map<std::string, VideoFileProbe> results_;
  std::string chosen_;
  std::vector<VideoFileChooserTexts> asked_;  // guarded by probesMutex_
};

TEST_F(VideoFileRequestsTest, AnUnchangedFileIsProbedOnceAndTheWallCheckedEachTime) {
  auto& c = controller();
  results_["big.mp4"] = h264Probe(3840, 2160, true);
  const std::string big = file("big.mp4");
  // No decoder list has been set yet, so even 3840x2160 goes as it is.
  EXPECT_TRUE(c.probeVideoFileForWall(big).passthrough);
  wallDecodes({decoder("h264", true, 1920, 1080)});
  // The file is the same, so the probe comes from the cache, but the verdict is worked out anew
  // against the list just set. Caching the checked result instead would leave this one at true.
  const VideoFileProbe checked = c.probeVideoFileForWall(big);
  EXPECT_FALSE(checked.passthrough);
  EXPECT_THAT(checked.issues, ElementsAre("This wall decodes H.264 up to 1920x1080."));
  EXPECT_EQ(probes_, 1);
  // A changed file is probed again.
  fs::last_write_time(big, fs::last_write_time(big) + std::chrono::seconds(5));
  // Moving the modification time forward is enough to make the cached probe stale; the content is
  // still the same.
  c.probeVideoFileForWall(big);
  EXPECT_EQ(probes_, 2);
}

TEST_F(VideoFileRequestsTest, CopiesTheWallTakesAsTheyAreAreOffered) {
  controller();
  // The original cannot go as it is whatever the wall decodes, which is what makes its copies
  // worth offering in the steps below.
  VideoFileProbe hevc = h264Probe(1920, 1080, true);
  hevc.videoCodec = "HEVC";
  hevc.videoCodecId = "hevc";
  hevc.passthrough = false;
  hevc.issues = {"HEVC cannot be sent as is."};
  VideoFileProbe av1 = h264Probe(1920, 1080, true);
  av1.videoCodec = "AV1";
  av1.videoCodecId = "av1";
  results_ = {{"talk.mov", hevc},
              {"talk.halvit.mp4", h264Probe(1920, 1080, true)},
              {"talk.halvit-av1.mp4", av1},
              {"clip.mp4", h264Probe(1280, 720, true)},
              {"clip.halvit.mp4", h264Probe(1280, 720, true)}};
  const std::string talk = file("talk.mov");
  const std::string h264Copy = file("talk.halvit.mp4");
  const std::string av1Copy = file("talk.halvit-av1.mp4");
  const std::string clip = file("clip.mp4");
  // This copy exists and could be sent as it is, so its absence from the clip's event later is due
  // to the clip itself being fine.
  file("clip.halvit.mp4");

  sendJson({{"cmd", "probeVideoFile"}, {"path", talk}});
  json event = ui_.waitFor("videoFileInfo").at(0);
  EXPECT_EQ(event["context"], "probe");
  EXPECT_EQ(event["info"]["path"], talk);
  EXPECT_EQ(event["info"]["passthrough"], false);
  // With no list from the wall both copies qualify, the H.264 one ahead of the AV1 one.
  EXPECT_THAT(reencodedPaths(event), ElementsAre(h264Copy, av1Copy));

  // The copies pass the same wall check: one the wall cannot decode is left out.
  wallDecodes({decoder("hevc", true, 0, 0), decoder("av1", true, 0, 0)});
  // Without this the wait below would be satisfied by the event of the previous request.
  ui_.clear();
  sendJson({{"cmd", "probeVideoFile"}, {"path", talk}});
  event = ui_.waitFor("videoFileInfo").at(0);
  EXPECT_THAT(reencodedPaths(event), ElementsAre(av1Copy));

  // A file the wall takes as it is carries no copies.
  wallDecodes({decoder("h264", true, 0, 0)});
  ui_.clear();
  sendJson({{"cmd", "probeVideoFile"}, {"path", clip}});
  event = ui_.waitFor("videoFileInfo").at(0);
  EXPECT_EQ(event["info"]["passthrough"], true);
  EXPECT_FALSE(event.contains("reencoded"));

  // Nor does one whose only copies cannot go as they are.
  fs::remove(h264Copy);
  wallDecodes({decoder("hevc", true, 0, 0)});
  ui_.clear();
  sendJson({{"cmd", "probeVideoFile"}, {"path", talk}});
  event = ui_.waitFor("videoFileInfo").at(0);
  EXPECT_FALSE(event.contains("reencoded")) << event.dump();
}

TEST_F(VideoFileRequestsTest, PickingAFileOrCancellingTheDialog) {
  controller();
  sendJson({{"cmd", "pickVideoFile"}});
  EXPECT_EQ(ui_.waitFor("videoFileInfo").at(0),
            (json{{"event", "videoFileInfo"}, {"context", "pick"}, {"canceled", true}}));
  // A cancelled dialog must not lead to a probe of the missing choice.
  EXPECT_EQ(probes_, 0);
  results_["talk.mp4"] = h264Probe(1280, 720, true);
  chosen_ = file("talk.mp4");
  ui_.clear();
  sendJson({{"cmd", "pickVideoFile"}});
  const json event = ui_.waitFor("videoFileInfo").at(0);
  EXPECT_EQ(event["context"], "pick");
  EXPECT_EQ(event["info"]["path"], chosen_);
  EXPECT_EQ(event["info"]["ok"], true);
}

// The page gives the dialog's words in its language; they reach the dialog.
TEST_F(VideoFileRequestsTest, TheDialogIsAskedForInTheWordsOfThePage) {
  controller();
  sendJson({{"cmd", "pickVideoFile"}, {"title", "Επιλογή αρχείου βίντεο"}, {"videoFiles", "Αρχεία βίντεο"},
            {"allFiles", "Όλα τα αρχεία"}});
  // The event comes after the dialog has answered, so `asked_` is filled by the time it is read.
  ui_.waitFor("videoFileInfo");
  std::lock_guard<std::mutex> lock(probesMutex_);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].title, "Επιλογή αρχείου βίντεο");
  EXPECT_EQ(asked_[0].videoFiles, "Αρχεία βίντεο");
  EXPECT_EQ(asked_[0].allFiles, "Όλα τα αρχεία");
}

// The real probe on a real file, against a wall that decodes only AV1.
TEST_F(VideoFileRequestsTest, ARealFileAgainstTheWallsDecoders) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_halves");
  // Attached without the scripted services, so the table and the counter of this fixture play no
  // part here.
  auto& c = attached();
  sendJson({{"cmd", "setSettings"}, {"developerMode", true}});
  wallDecodes({decoder("av1", true, 0, 0)});
  ui_.clear();
  sendJson({{"cmd", "probeVideoFile"}, {"path", path}});
  const json event = ui_.waitFor("videoFileInfo", 1, std::chrono::seconds(60)).at(0);
  const json& info = event["info"];
  EXPECT_EQ(info["ok"], true) << info.dump();
  EXPECT_EQ(info["video"]["codecId"], "h264");
  EXPECT_EQ(info["video"]["width"], 320);
  EXPECT_EQ(info["audio"]["sampleRate"], 48000);
  // Not sendable as is, but `ok` above stays true: this machine can decode H.264, so a live encode
  // is still possible.
  EXPECT_EQ(info["passthrough"], false);
  EXPECT_THAT(info["issues"], ElementsAre("This wall does not decode H.264."));
  EXPECT_FALSE(info["poster"].get<std::string>().empty());
  c.shutdown();
}

}  // namespace
}  // namespace halvit
