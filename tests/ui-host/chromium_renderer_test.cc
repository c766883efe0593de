// The "stream" mode against an independent WebRTC implementation: headless
// Chromium opens the renderer page the test wall serves, answers the
// client's offer (taking the codec the wall prefers), plays display 0 and
// reports what it decoded.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/media_fixtures.h"
#include "stream/source_session.h"
#include "ui-host/child_process.h"
#include "ui-host/headless_chromium.h"
#include "wall/browser_relay.h"
#include "wall/test_wall.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::ChildProcess;

class ChromiumRenderer : public ::testing::TestWithParam<std::string> {};

using Browser = testing::HeadlessChromium;

TEST_P(ChromiumRenderer, DecodesTheStreamOfDisplayZero) {
  const std::string codec = GetParam();
  ASSERT_TRUE(fs::exists("/usr/bin/chromium"));
  test::TestWall wall;
  test::BrowserRelay relay(wall, HALVIT_RENDERER_PAGE);
  Browser chromium(relay, codec, codec);
  ChildProcess& browser = chromium.process();
  ASSERT_TRUE(browser.spawned());
  // The page is up once its first (empty) report arrives; a browser starting
  // on a busy machine can take this long.
  ASSERT_TRUE(relay.waitFor([](const test::BrowserReport& r) { return r.reports > 0; }, 90s))
      << browser.err();

  ChildProcess client(HALVIT_CLIENT_EXE,
               {"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()), "--fps", "15", "--no-audio", "--stun", "stun:127.0.0.1:3478"},
               "stream-" + codec, {.ownProcessGroup = true, .beforeSpawn = {}});
  ASSERT_TRUE(client.spawned());
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << client.err();
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));

  const bool decoded = relay.waitFor(
      [](const test::BrowserReport& r) { return r.framesDecoded >= 20 && r.width > 0; }, 40s);
  const test::BrowserReport report = relay.report();
  ASSERT_TRUE(decoded) << "offers " << relay.offersRelayed() << ", answers "
                       << relay.answersRelayed() << ", connection " << report.connection
                       << ", frames " << report.framesDecoded << ", error " << report.error
                       << "\nreceiver: " << report.receiver
                       << "\n" << client.err();
  EXPECT_EQ(relay.offersRelayed(), 1);
  EXPECT_EQ(relay.answersRelayed(), 1);
  EXPECT_EQ(report.connection, "connected");
  EXPECT_EQ(report.codec, "video/" + codec);
  EXPECT_EQ(report.error, "");
  // Display 0 is 1920x1080; the encoder may send it scaled, never another shape.
  EXPECT_LE(report.width, 1920);
  EXPECT_GE(report.width, 320);
  EXPECT_NEAR(report.width * 1080.0 / report.height, 1920.0, 8.0)
      << report.width << "x" << report.height;
  std::cout << "[ renderer ] " << report.codec << " " << report.width << "x" << report.height
            << ", " << report.framesDecoded << " frames decoded" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Codecs, ChromiumRenderer, ::testing::Values("VP8", "VP9", "AV1"),
                         [](const auto& info) { return info.param; });

struct FileCase {
  std::string fixture;
  std::string codec;       // the only one the page accepts
  std::vector<std::string> extra;
};

class ChromiumFileRenderer : public ::testing::TestWithParam<FileCase> {};

// The files' own bitstreams, and a live encode of a file, played by a
// decoder that is not libwebrtc's.
TEST_P(ChromiumFileRenderer, PlaysAFileStream) {
  const FileCase& c = GetParam();
  ASSERT_TRUE(fs::exists("/usr/bin/chromium"));
  HALVIT_FIXTURE_OR_SKIP(file, c.fixture);
  test::TestWall wall;
  test::BrowserRelay relay(wall, HALVIT_RENDERER_PAGE);
  Browser chromium(relay, c.codec, "file-" + c.fixture);
  ChildProcess& browser = chromium.process();
  ASSERT_TRUE(browser.spawned());
  // A browser starting on a busy machine can take this long to load the page.
  ASSERT_TRUE(relay.waitFor([](const test::BrowserReport& r) { return r.reports > 0; }, 90s))
      << browser.err();
  std::vector<std::string> args = {"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()),
                                   "--stun", "stun:127.0.0.1:3478", "--file", file};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  ChildProcess client(HALVIT_CLIENT_EXE, args, "stream-file-" + c.fixture,
                      {.ownProcessGroup = true, .beforeSpawn = {}});
  ASSERT_TRUE(client.spawned());
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 30s)) << client.err();
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  // More frames than one pass holds: the loop plays on in the browser too.
  const bool decoded = relay.waitFor(
      [](const test::BrowserReport& r) { return r.framesDecoded >= 90 && r.width > 0; }, 60s);
  const test::BrowserReport report = relay.report();
  ASSERT_TRUE(decoded) << "connection " << report.connection << ", frames "
                       << report.framesDecoded << ", error " << report.error
                       << "\nreceiver: " << report.receiver << "\n" << client.err();
  EXPECT_EQ(report.codec, "video/" + c.codec);
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(report.width, 320);
  EXPECT_EQ(report.height, 240);
  std::cout << "[ renderer ] file " << c.fixture << ": " << report.codec << " " << report.width
            << "x" << report.height << ", " << report.framesDecoded << " frames decoded"
            << std::endl;
}

// What a browser wall shows of a file: the <video> element's size (the
// stream's orientation applied) and the colours it presents.
struct ShownCase {
  std::string name;
  std::string fixture;
  std::string codec;
  std::vector<std::string> extra;
  std::function<void(const test::BrowserReport&)> check;
};

class ChromiumShownPicture : public ::testing::TestWithParam<ShownCase> {};

using Rgb = std::array<int, 3>;

std::string rgbText(const Rgb& c) {
  return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

// Every channel within `tolerance` of what was meant; a channel meant to be
// 0 may rise twice as far, as the browser maps a picture's own primaries
// to the screen's (625-line ones lift the blue of yellow and green to 20).
bool near(const Rgb& shown, const Rgb& meant, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(shown[i] - meant[i]) > (meant[i] == 0 ? 2 * tolerance : tolerance)) return false;
  return true;
}

// The picture's four corners, each within 40 of the colour meant.
void expectCorners(const test::BrowserReport& r, Rgb topLeft, Rgb topRight, Rgb bottomLeft,
                   Rgb bottomRight) {
  const struct {
    int column, row;
    Rgb colour;
    const char* where;
  } corners[] = {{1, 1, topLeft, "top left"},
                 {6, 1, topRight, "top right"},
                 {1, 6, bottomLeft, "bottom left"},
                 {6, 6, bottomRight, "bottom right"}};
  for (const auto& c : corners)
    EXPECT_TRUE(near(r.at(c.column, c.row), c.colour, 40))
        << c.where << " shows " << rgbText(r.at(c.column, c.row)) << ", meant "
        << rgbText(c.colour);
}

// A 640x360 picture shown turned a quarter: portrait, 360 wide for 640 high.
void expectPortrait(const test::BrowserReport& r) {
  EXPECT_GT(r.shownHeight, r.shownWidth) << r.shownWidth << "x" << r.shownHeight;
  EXPECT_NEAR(r.shownWidth * 640.0 / std::max(r.shownHeight, 1), 360.0, 8.0)
      << r.shownWidth << "x" << r.shownHeight;
}

// The quadrants of h264_quadrants_rotated, stored red | green over blue |
// white, shown turned 90 degrees clockwise: blue | red over white | green,
// in a portrait picture.
void expectUpright(const test::BrowserReport& r) {
  expectPortrait(r);
  expectCorners(r, {0, 0, 255}, {255, 0, 0}, {255, 255, 255}, {0, 255, 0});
}

// h264_quadrants_transpose as ffmpeg shows it: transposed, so red | blue
// over green | white in a portrait picture. A mirror cannot be passed
// through, so a file that asks for one is encoded live even where passthrough
// would be chosen.
void expectTransposed(const test::BrowserReport& r) {
  expectPortrait(r);
  expectCorners(r, {255, 0, 0}, {0, 0, 255}, {0, 255, 0}, {255, 255, 255});
}

// h264_quadrants_hflip as ffmpeg shows it: mirrored, green | red over white | blue.
void expectMirrored(const test::BrowserReport& r) {
  EXPECT_GT(r.shownWidth, r.shownHeight) << r.shownWidth << "x" << r.shownHeight;
  expectCorners(r, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}, {0, 0, 255});
}

// 75% PAL bars, each as the BT.601 matrix the picture was made with turns
// it into RGB: white, yellow, cyan, green, magenta, red, blue, black. Read
// with the HD matrix the green bar comes out at 161 and red and magenta
// take on green.
void expectPalBars(const test::BrowserReport& r) {
  EXPECT_EQ(r.shownWidth, 720);
  EXPECT_EQ(r.shownHeight, 576);
  const Rgb bars[8] = {{255, 255, 255}, {192, 190, 0}, {0, 190, 189}, {0, 188, 0},
                       {190, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
  std::string shown;
  for (int column = 0; column < 8; ++column) shown += rgbText(r.at(column, 4)) + " ";
  for (int column = 0; column < 8; ++column)
    EXPECT_TRUE(near(r.at(column, 4), bars[column], 12))
        << "bar " << column << " shows " << rgbText(r.at(column, 4)) << ", meant "
        << rgbText(bars[column]) << "; bars: " << shown;
}

// h264_pal_gamma28 as ffmpeg shows it: 50% grey on the left, 75% white on
// the right. Told the gamma 2.8 transfer, Chromium shows them at 106 and 178.
void expectPalGreys(const test::BrowserReport& r) {
  EXPECT_EQ(r.shownWidth, 720);
  EXPECT_EQ(r.shownHeight, 576);
  for (const auto& [column, level] : {std::pair{1, 128}, {2, 128}, {5, 191}, {6, 191}})
    EXPECT_TRUE(near(r.at(column, 4), {level, level, level}, 6))
        << "column " << column << " shows " << rgbText(r.at(column, 4)) << ", meant " << level;
}

TEST_P(ChromiumShownPicture, ShowsThePictureAsTheFileMeansIt) {
  const ShownCase& c = GetParam();
  ASSERT_TRUE(fs::exists("/usr/bin/chromium"));
  HALVIT_FIXTURE_OR_SKIP(file, c.fixture);
  test::TestWall wall;
  test::BrowserRelay relay(wall, HALVIT_RENDERER_PAGE);
  Browser chromium(relay, c.codec, "shown-" + c.name);
  ChildProcess& browser = chromium.process();
  ASSERT_TRUE(browser.spawned());
  ASSERT_TRUE(relay.waitFor([](const test::BrowserReport& r) { return r.reports > 0; }, 90s))
      << browser.err();
  std::vector<std::string> args = {"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()),
                                   "--stun", "stun:127.0.0.1:3478", "--no-audio", "--file", file};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  ChildProcess client(HALVIT_CLIENT_EXE, args, "stream-shown-" + c.name,
                      {.ownProcessGroup = true, .beforeSpawn = {}});
  ASSERT_TRUE(client.spawned());
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 30s)) << client.err();
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  // Past the first pictures, which a live encode sends coarse.
  const bool shown = relay.waitFor(
      [](const test::BrowserReport& r) { return r.framesDecoded >= 45 && r.grid.size() == 64; },
      60s);
  const test::BrowserReport report = relay.report();
  ASSERT_TRUE(shown) << "connection " << report.connection << ", frames "
                     << report.framesDecoded << ", error " << report.error
                     << "\nreceiver: " << report.receiver << "\n" << client.err();
  EXPECT_EQ(report.codec, "video/" + c.codec);
  EXPECT_EQ(report.error, "");
  c.check(report);
  std::cout << "[ renderer ] " << c.name << ": " << report.codec << " decoded "
            << report.width << "x" << report.height << ", shown " << report.shownWidth << "x"
            << report.shownHeight << "; corners " << rgbText(report.at(1, 1)) << " "
            << rgbText(report.at(6, 1)) << " " << rgbText(report.at(1, 6)) << " "
            << rgbText(report.at(6, 6)) << "; middle row";
  for (int column = 0; column < 8; ++column) std::cout << " " << rgbText(report.at(column, 4));
  std::cout << std::endl;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ChromiumShownPicture,
    ::testing::Values(
        ShownCase{"rotated_passthrough", "h264_quadrants_rotated", "H264", {}, expectUpright},
        ShownCase{"rotated_live", "h264_quadrants_rotated", "VP9", {"--live", "--codec", "vp9"},
                  expectUpright},
        ShownCase{"transposed", "h264_quadrants_transpose", "VP9", {"--codec", "vp9"},
                  expectTransposed},
        ShownCase{"mirrored", "h264_quadrants_hflip", "VP9", {"--codec", "vp9"}, expectMirrored},
        ShownCase{"pal_bars_passthrough", "h264_pal_bars", "H264", {}, expectPalBars},
        ShownCase{"pal_gamma28_passthrough", "h264_pal_gamma28", "H264", {}, expectPalGreys},
        ShownCase{"pal_gamma28_live", "h264_pal_gamma28", "VP9", {"--live", "--codec", "vp9"},
                  expectPalGreys},
        ShownCase{"pal_bars_live", "h264_pal_bars", "VP9", {"--live", "--codec", "vp9"},
                  expectPalBars}),
    [](const auto& info) { return info.param.name; });

// A file streamed without its sound loops as long as its picture: 3 s of
// picture do not wait for the 6.5 s of sound that is not sent, also where
// the tracks do not say their own lengths (Matroska), nor does the loop take
// a length the file writes short (4 s of picture in an MP4 whose movie
// header says 2.5 s, in a Matroska file whose segment says 2 s). The RTP
// times of the frames the browser receives, the sender's own timeline, step
// one frame interval across every seam between passes: no longer (a freeze),
// and no shorter (a pass stamped in the past, its frames crammed together).
TEST(ChromiumFileLoop, WithoutItsSoundAFileLoopsAsLongAsItsPicture) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium"));
  struct Case {
    const char* fixture;
    int fps;
    double passSeconds;
  };
  const Case cases[] = {
      {"picture_3s_sound_6s5_mp4", 30, 3},
      {"picture_3s_sound_6s5_mkv", 30, 3},
      {"mp4_short_movie_header", 10, 4},
      {"mkv_short_segment", 10, 4},
  };
  test::TestWall wall;
  test::BrowserRelay relay(wall, HALVIT_RENDERER_PAGE);
  Browser chromium(relay, "H264", "file-loop", {.frameTimes = true});
  ChildProcess& browser = chromium.process();
  ASSERT_TRUE(browser.spawned());
  ASSERT_TRUE(relay.waitFor([](const test::BrowserReport& r) { return r.reports > 0; }, 90s))
      << browser.err();
  int seen = -1;  // the latest wall connection looked at
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string why;
    const std::string file = mediatest::fixturePath(c.fixture, &why);
    ASSERT_NE(file, "") << why;
    ChildProcess client(HALVIT_CLIENT_EXE,
                        {"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()),
                         "--stun", "stun:127.0.0.1:3478", "--no-audio", "--file", file},
                        "stream-loop",
                        {.ownProcessGroup = true, .beforeSpawn = {}});
    ASSERT_TRUE(client.spawned());
    const int hellos = static_cast<int>(wall.messagesOfType("hello").size());
    ASSERT_TRUE(wall.waitForMessages("hello", hellos + 1, 30s)) << client.err();
    ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
    // Two seams: a little over two passes of the sender's time received.
    const long long ticksPerSecond = 90000;
    const auto spanNeeded = static_cast<long long>((2 * c.passSeconds + 0.5) * ticksPerSecond);
    test::BrowserReport report;
    const bool spanned = relay.waitForAll(
        [&](const std::map<int, test::BrowserReport>& all) {
          if (all.empty() || all.rbegin()->first <= seen) return false;
          report = all.rbegin()->second;
          return report.rtpSpan >= spanNeeded;
        },
        90s);
    client.signal(SIGINT);
    EXPECT_EQ(client.wait(20s), 0) << client.err();
    ASSERT_TRUE(spanned) << "connection " << report.connection << ", frames "
                         << report.timedFrames << " over " << report.rtpSpan << " ticks, error "
                         << report.error << "\n" << client.err();
    seen = relay.reports().rbegin()->first;
    EXPECT_EQ(report.error, "");
    ASSERT_FALSE(report.largestSteps.empty());
    // A frame is stamped with the moment it is due, unless it reaches the
    // library before the time it carries (the first frame, handed on late on
    // a busy machine, sets the offset): then with the moment it arrives. So
    // a step may be off by that lateness, well within half a frame; a
    // freeze holds a picture a whole frame or more, and a pass stamped in
    // the past crams its first frame onto the last one.
    const long long interval = ticksPerSecond / c.fps;
    const long long jitter = interval / 2;
    std::string steps;
    for (const auto& [step, at] : report.largestSteps)
      steps += " " + std::to_string(step) + "@" + std::to_string(at);
    steps += "; smallest";
    for (const auto& [step, at] : report.smallestSteps)
      steps += " " + std::to_string(step) + "@" + std::to_string(at);
    EXPECT_LT(report.largestSteps.front()[0], interval + jitter)
        << "largest steps (ticks@ticks from the first frame):" << steps;
    ASSERT_FALSE(report.smallestSteps.empty());
    EXPECT_GT(report.smallestSteps.front()[0], interval - jitter)
        << "smallest steps (ticks@ticks from the first frame):" << steps;
    std::cout << "[ renderer ] loop " << c.fixture << ": " << report.timedFrames << " frames over "
              << report.rtpSpan << " ticks; largest steps" << steps << std::endl;
  }
}

// A file trimmed by an edit list streams to a browser wall what every
// player shows of it, counted frame by frame: red where it is hidden, blue
// where it shows, no red picture is ever presented, and a pass is the
// file's shown frames lasting its shown length. Passed through where the
// shown picture starts on a keyframe (the file's one keyframe per pass then
// marks the passes: the frames from one to the next are a pass's), encoded
// live where it starts between keyframes (the frames over the sender's
// timeline then come at the file's rate, and no step holds the hidden
// frames' time).
TEST(ChromiumEditList, TheWallShowsWhatTheFileShows) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium"));
  struct Case {
    const char* fixture;
    bool passthrough;
  };
  const Case cases[] = {{"edit_h264_key", true}, {"edit_h264_between", false}};
  test::TestWall wall;
  test::BrowserRelay relay(wall, HALVIT_RENDERER_PAGE);
  Browser chromium(relay, "", "edit-list", {.frameTimes = true});
  ASSERT_TRUE(chromium.process().spawned());
  ASSERT_TRUE(relay.waitFor([](const test::BrowserReport& r) { return r.reports > 0; }, 90s))
      << chromium.process().err();
  const long long ticksPerSecond = 90000;
  int seen = -1;  // the latest wall connection looked at
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    HALVIT_FIXTURE_OR_SKIP(file, c.fixture);
    const mediatest::FfprobeShown shown = mediatest::ffprobeShown(file);
    ASSERT_GT(shown.frames, 0);
    const long long shownFrames = shown.frames;
    const auto shownTicks = static_cast<long long>(shown.seconds * ticksPerSecond);
    const long long frameTicks = ticksPerSecond / 25;

    ChildProcess client(HALVIT_CLIENT_EXE,
                        {"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()),
                         "--stun", "stun:127.0.0.1:3478", "--no-audio", "--file", file},
                        std::string("stream-") + c.fixture,
                        {.ownProcessGroup = true, .beforeSpawn = {}});
    ASSERT_TRUE(client.spawned());
    const int hellos = static_cast<int>(wall.messagesOfType("hello").size());
    ASSERT_TRUE(wall.waitForMessages("hello", hellos + 1, 30s)) << client.err();
    ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
    // Four passes received, and presented.
    test::BrowserReport report;
    const bool played = relay.waitForAll(
        [&](const std::map<int, test::BrowserReport>& all) {
          if (all.empty() || all.rbegin()->first <= seen) return false;
          report = all.rbegin()->second;
          return report.rtpSpan >= 4 * shownTicks && report.shownFrames >= 2 * shownFrames;
        },
        90s);
    client.signal(SIGINT);
    EXPECT_EQ(client.wait(20s), 0) << client.err();
    ASSERT_TRUE(played) << "connection " << report.connection << ", frames " << report.timedFrames
                        << " over " << report.rtpSpan << " ticks, " << report.shownFrames
                        << " shown, error " << report.error << "\n" << client.err();
    seen = relay.reports().rbegin()->first;
    EXPECT_EQ(report.codec, c.passthrough ? "video/H264" : "video/VP9");
    std::string colours;
    for (const auto& [word, count] : report.shownColours)
      colours += " " + word + "=" + std::to_string(count);
    EXPECT_EQ(report.shownColours["red"], 0) << "presented:" << colours;
    EXPECT_GT(report.shownColours["blue"], report.shownFrames / 2) << "presented:" << colours;
    if (c.passthrough) {
      // From the second keyframe on, each one ends a whole pass; one
      // received again (the same frame) starts none.
      std::vector<std::array<long long, 2>> passes;
      for (const auto& key : report.keyframes)
        if (passes.empty() || key[0] != passes.back()[0]) passes.push_back(key);
      ASSERT_GE(passes.size(), 3u);
      for (std::size_t k = 1; k < passes.size(); ++k) {
        SCOPED_TRACE("keyframe " + std::to_string(k));
        EXPECT_EQ(passes[k][1], shownFrames);
        EXPECT_NEAR(passes[k][0] - passes[k - 1][0], shownTicks, frameTicks / 2);
      }
    } else {
      // An encoder on a busy machine may drop a frame or two; the hidden
      // frames would add half as many again to every pass, and hold their
      // time (12 frames) in one step.
      const double passes = static_cast<double>(report.rtpSpan) / static_cast<double>(shownTicks);
      EXPECT_NEAR(static_cast<double>(report.timedFrames) / passes, shownFrames, 6.0)
          << report.timedFrames << " frames over " << passes << " passes";
      ASSERT_FALSE(report.largestSteps.empty());
      EXPECT_LT(report.largestSteps.front()[0], 4 * frameTicks);
    }
    std::cout << "[ renderer ] edit list " << c.fixture << ": " << report.codec << ", "
              << report.timedFrames << " frames over " << report.rtpSpan << " ticks, presented"
              << colours << std::endl;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ChromiumFileRenderer,
    ::testing::Values(FileCase{"h264_halves", "H264", {}}, FileCase{"av1_halves", "AV1", {}},
                      FileCase{"h264_halves", "VP8", {"--live", "--codec", "vp8"}}),
    [](const auto& info) {
      return info.param.codec + (info.param.extra.empty() ? "_passthrough" : "_live");
    });

// A display and a video file streamed at once, each its own session with its
// own signaling connection and peer connection, both answered by one browser
// page as a wall does. Both must stay connected: a peer connection that fails
// makes its session drop its signaling connection and start again, which the
// wall sees as a connection more.
TEST(ChromiumTwoSources, BothStayConnected) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium"));
  HALVIT_FIXTURE_OR_SKIP(file, "h264_aac");
  test::TestWall wall;
  test::BrowserRelay relay(wall, HALVIT_RENDERER_PAGE);
  relay.requestOffersOnHello(true);
  Browser chromium(relay, "", "two-sources");
  ASSERT_TRUE(chromium.process().spawned());
  ASSERT_TRUE(relay.waitFor([](const test::BrowserReport& r) { return r.reports > 0; }, 90s))
      << chromium.process().err();

  TransportConfig config;
  config.signalHost = "127.0.0.1";
  config.signalPort = wall.port();
  config.useTls = false;
  config.clientId = "two-sources";
  config.clientLabel = "Two Sources";
  config.encoderPreference = "auto";

  SourceOptions display;
  display.kind = kSourceDisplay;
  display.fps = 15;
  display.audio = false;
  display.label = "Display";
  TransportConfig displayConfig = config;
  displayConfig.codec = "vp8";
  SourceOptions video;
  video.kind = kSourceSynthetic;
  video.file = file;
  video.passthrough = true;
  video.codec = "h264";
  video.label = "Video file";

  SourceSession first("stream-display", displayConfig, display);
  SourceSession second("stream-file", config, video);
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(second.start());
  const auto started = std::chrono::steady_clock::now();
  // The controller's statistics pass, once a second.
  std::atomic<bool> ticking{true};
  std::thread ticker([&] {
    while (ticking) {
      for (SourceSession* s : {&first, &second})
        if (s->transport) s->transport->tick();
      std::this_thread::sleep_for(1s);
    }
  });
  struct StopTicking {
    std::atomic<bool>& on;
    std::thread& thread;
    ~StopTicking() {
      on = false;
      if (thread.joinable()) thread.join();
    }
  } stopTicking{ticking, ticker};

  const auto bothDecoding = [](const std::map<int, test::BrowserReport>& reports) {
    int decoding = 0;
    for (const auto& [conn, r] : reports) decoding += r.framesDecoded > 0 ? 1 : 0;
    return decoding >= 2;
  };
  const auto describe = [&] {
    std::ostringstream out;
    for (const auto& c : relay.stateChanges())
      out << "  +" << std::chrono::duration_cast<std::chrono::milliseconds>(c.at - started).count()
          << " ms conn " << c.connection << " " << c.kind << " " << c.state << "\n";
    for (const auto& [conn, r] : relay.reports())
      out << "  conn " << conn << ": " << r.connection << ", " << r.framesDecoded << " frames "
          << r.codec << " " << r.error << "\n";
    for (const auto& c : wall.connections())
      out << "  wall connection " << c.index << ": "
          << (!c.closedAt ? std::string("open")
                          : "closed, code " + (c.closeCode ? std::to_string(*c.closeCode)
                                                           : std::string("1006 (no close frame)")))
          << "\n";
    return out.str();
  };
  ASSERT_TRUE(relay.waitForAll(bothDecoding, 60s)) << describe();

  // A failing connection gives up about 15 s after its start; watched for
  // more than twice that.
  const auto failed = [&] {
    for (const auto& c : relay.stateChanges())
      if (c.state == "failed") return true;
    return wall.connectionCount() != 2;
  };
  const auto watchUntil = started + 40s;
  while (std::chrono::steady_clock::now() < watchUntil && !failed())
    std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(failed()) << describe();
  EXPECT_EQ(wall.connectionCount(), 2u) << describe();
  for (const auto& connection : wall.connections())
    EXPECT_FALSE(connection.closedAt) << "connection " << connection.index << "\n" << describe();
  // Both still play at the end.
  const auto before = relay.reports();
  EXPECT_TRUE(relay.waitForAll(
      [&](const std::map<int, test::BrowserReport>& now) {
        int growing = 0;
        for (const auto& [conn, r] : now) {
          const auto was = before.find(conn);
          if (was != before.end() && r.framesDecoded > was->second.framesDecoded) ++growing;
        }
        return growing >= 2;
      },
      20s))
      << describe();
  std::cout << "[ renderer ] two sources:\n" << describe() << std::flush;
}

}  // namespace
}  // namespace halvit
