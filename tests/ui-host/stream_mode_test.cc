// The "stream" mode as the real program: exit codes and texts, and display 0
// streamed to the test wall with its answerer, stopped by Ctrl+C.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/private_x_server.h"
#include "media/media_fixtures.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "ui-host/child_process.h"
#include "wall/test_wall.h"
#include "wall/webrtc_answerer.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Client : public testing::ClientProcess {
 public:
  explicit Client(std::vector<std::string> args, const fs::path& configHome = {})
      : ClientProcess(HALVIT_CLIENT_EXE, std::move(args), "stream", configHome) {}
};

// The events of one kind the client wrote so far.
std::vector<nlohmann::json> eventsOf(const Client& client, const std::string& kind) {
  std::vector<nlohmann::json> out;
  for (const auto& file : testing::filesWithPrefix(client.logFolder(), "events-"))
    for (const auto& line : testing::readLines(file)) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_discarded() && record.value("kind", "") == kind) out.push_back(record);
    }
  return out;
}

TEST(StreamMode, FailuresEndWithTheirTextAndExitCode) {
  test::TestWall wall;  // for the case that gets as far as the capture
  const std::string live = "127.0.0.1:" + std::to_string(wall.port());
  const std::string dead = "127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {{"stream", "--fps", "fast", "--signal", dead}, 64,
       "invalid value for --fps: \"fast\" is not a number\n"},
      {{"stream", "--output", "x1", "--signal", dead}, 64,
       "invalid value for --output: \"x1\" is not a number\n"},
      {{"stream", "--signal", dead, "--no-audio"}, 2, "transport start failed\n"},
      {{"stream", "--signal", live, "--output", "7", "--no-audio"}, 3, "capture start failed\n"},
      {{"stream", "--signal", dead, "--file", "/nonexistent/clip.mp4"}, 3, "video file: "},
      // Refused before anything starts, the usage lines after the reason.
      {{"stream", "--signal", dead, "--fps", "100000"}, 64,
       "invalid value for --fps: 100000 is outside 1 to 240\nusage: halvit-source-client stream "},
      {{"stream", "--signal", "127.0.0.1:99999:8080"}, 64,
       "invalid value for --signal: \"127.0.0.1:99999:8080\": port \"99999:8080\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Client client(c.args);
    ASSERT_TRUE(client.spawned());
    EXPECT_EQ(client.wait(20s), c.exitCode);
    const std::string err = client.err();
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
    EXPECT_EQ(client.out().find("streaming - Ctrl+C to stop"), std::string::npos);
    // A usage error is said before anything starts, the log included; every
    // mode that starts installs the crash handler first.
    const auto logs = testing::filesWithPrefix(client.logFolder(), "Log_");
    if (c.exitCode == 64) {
      EXPECT_TRUE(logs.empty()) << "a log was started before the usage error";
      continue;
    }
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(testing::readFile(logs[0]).find("[crash] handler installed"), std::string::npos);
  }
}

// The wall ends a running stream, of a display or of a file: its stop ends
// the mode with 0, a protocol or auth error with 2 and the reason on
// standard error.
TEST(StreamMode, TheWallsStopAndErrorsEndTheMode) {
  HALVIT_FIXTURE_OR_SKIP(file, "h264_halves");
  struct Case {
    std::string message;
    int exitCode;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {R"({"type":"stop_stream"})", 0, "the wall stopped the stream\n", ""},
      {R"({"type":"protocol_error","reason":"bad_stream","message":"No such stream."})", 2, "",
       "the wall ended the session: protocol error bad_stream - No such stream.\n"},
      {R"({"type":"auth_error","reason":"expired_token"})", 2, "",
       "the wall refused the session: auth error expired_token\n"},
  };
  const std::vector<std::string> sources[] = {{"--no-audio", "--fps", "5"}, {"--file", file}};
  for (const auto& source : sources) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.message + " " + ::testing::PrintToString(source));
      test::TestWall wall;
      std::vector<std::string> args = {"stream", "--signal",
                                       "127.0.0.1:" + std::to_string(wall.port())};
      args.insert(args.end(), source.begin(), source.end());
      Client client(args);
      ASSERT_TRUE(client.spawned());
      ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << client.err();
      // The capture has started once the mode says it streams.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (client.out().find("streaming - Ctrl+C to stop") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(wall.send(c.message));
      EXPECT_EQ(client.wait(10s), c.exitCode) << client.err();
      // The wall's stop or error ends the WebSocket with a normal close.
      EXPECT_EQ(wall.connections().front().closeCode, 1000) << client.err();
      EXPECT_NE(client.out().find(c.out), std::string::npos) << client.out();
      EXPECT_NE(client.err().find(c.err), std::string::npos) << client.err();
    }
  }
}

// The size of the files of one kind in the client's log folder.
std::uintmax_t logBytes(const Client& client, const std::string& prefix) {
  std::uintmax_t bytes = 0;
  for (const auto& file : testing::filesWithPrefix(client.logFolder(), prefix)) bytes += fs::file_size(file);
  return bytes;
}

// The lines of the files of one kind in the client's log folder.
std::uintmax_t logLines(const Client& client, const std::string& prefix) {
  std::uintmax_t lines = 0;
  for (const auto& file : testing::filesWithPrefix(client.logFolder(), prefix)) {
    const std::string text = testing::readFile(file);
    lines += static_cast<std::uintmax_t>(std::count(text.begin(), text.end(), '\n'));
  }
  return lines;
}

// A wall that floods: eight messages of 15 MiB of a type the client does not
// know, a hundred small ones, then an auth error with a reason of 1 MiB. The
// terminal and the logs get a few lines that give the lengths, not the texts,
// and the repeats are counted.
TEST(StreamMode, AFloodingWallCostsAFewShortLines) {
  test::TestWall wall;
  Client client({"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()), "--no-audio", "--fps", "5"});
  ASSERT_TRUE(client.spawned());
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << client.err();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (client.out().find("streaming - Ctrl+C to stop") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  const std::string huge(15u << 20, 'u');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(wall.send(R"({"type":")" + huge + R"("})"));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(wall.send(R"({"type":"spam-)" + std::to_string(i) + R"("})"));
  ASSERT_TRUE(wall.send(R"({"type":"auth_error","reason":")" + std::string(1u << 20, 'r') + R"("})"));
  EXPECT_EQ(client.wait(60s), 2) << client.err().substr(0, 2000);

  const std::string err = client.err();
  EXPECT_NE(err.find("the wall refused the session: auth error " + std::string(300, 'r') +
                     "\u2026 (1048576 bytes)\n"),
            std::string::npos)
      << err.substr(0, 2000);
  EXPECT_LT(err.size(), 64u * 1024) << err.substr(0, 2000);
  EXPECT_LT(logBytes(client, "Log_"), 256u * 1024);
  EXPECT_LT(logBytes(client, "events-"), 256u * 1024);
  const auto logs = testing::filesWithPrefix(client.logFolder(), "Log_");
  ASSERT_EQ(logs.size(), 1u);
  const std::string text = testing::readFile(logs[0]);
  // Ten lines of the unknown kind in a minute, each with the length; the
  // other 98 counted.
  std::size_t unknown = 0;
  for (std::size_t at = text.find("[recv] msg type="); at != std::string::npos;
       at = text.find("[recv] msg type=", at + 1))
    unknown += text.compare(at + 16, 3, "uuu") == 0 || text.compare(at + 16, 5, "spam-") == 0;
  EXPECT_EQ(unknown, 10u);
  EXPECT_NE(text.find("[recv] msg type=" + std::string(256, 'u') + "\u2026 (15728640 bytes) (15728651 bytes)"),
            std::string::npos);
  EXPECT_NE(text.find("recv unknown type: 98 more like it not written"), std::string::npos) << text.substr(text.size() - std::min<std::size_t>(text.size(), 3000));
}

// Each message the client acts on, sent 50,000 times as fast as the wall
// can write it: whatever it leads to (the client's own lines, its events,
// the transport's, the terminal's), each of standard error, the text log and
// the event log takes about a megabyte at most, and the client still acts on
// the last one. The figures go to the test's output.
TEST(StreamMode, AFloodOfAnyMessageCostsAboutAMegabyteAtMost) {
  constexpr int kMessages = 50000;
  constexpr std::uintmax_t kBound = 1u << 20;
  struct Case {
    std::string type;
    std::function<std::string(int)> message;
    bool offerFirst;  // a negotiation under way, so answers and candidates reach the peer connection
    int exitCode;
  };
  const std::string minimalAnswer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const Case cases[] = {
      {"set_capture_resolution",
       [](int i) {
         return R"({"type":"set_capture_resolution","targetWidth":)" + std::to_string(640 + i % 1000) +
                R"(,"targetHeight":360,"targetFps":30,"settled":true})";
       },
       false, 0},
      {"stream_canvas_status",
       [](int i) { return std::string(R"({"type":"stream_canvas_status","onCanvas":)") + (i % 2 ? "true}" : "false}"); },
       false, 0},
      {"connected", [](int i) { return test::TestWall::connectedMessage("peer-" + std::to_string(i), 2, 1); }, false, 0},
      {"request_reoffer", [](int) { return std::string(R"({"type":"request_reoffer"})"); }, false, 0},
      {"answer", [&](int) { return nlohmann::json{{"type", "answer"}, {"sdp", minimalAnswer}}.dump(); }, true, 0},
      {"answer (not SDP)", [](int) { return std::string(R"({"type":"answer","sdp":"not sdp"})"); }, true, 0},
      {"ice_candidate",
       [](int i) {
         return R"({"type":"ice_candidate","candidate":"candidate:)" + std::to_string(i) +
                R"( 1 udp 2122260223 127.0.0.1 )" + std::to_string(10000 + i % 50000) +
                R"( typ host","sdpMid":"0","sdpMLineIndex":0})";
       },
       true, 0},
      {"stop_stream", [](int) { return std::string(R"({"type":"stop_stream"})"); }, false, 0},
      {"auth_error", [](int) { return std::string(R"({"type":"auth_error","reason":"expired_token"})"); }, false, 2},
      {"protocol_error",
       [](int) { return std::string(R"({"type":"protocol_error","reason":"bad_stream","message":"No such stream."})"); },
       false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    test::TestWall wall;
    Client client({"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()), "--no-audio", "--fps", "5"});
    ASSERT_TRUE(client.spawned());
    ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << client.err();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (client.out().find("streaming - Ctrl+C to stop") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    if (c.offerFirst) {
      ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
      ASSERT_TRUE(wall.waitForMessages("offer", 1, 20s)) << client.err();
    }
    std::string flood;
    for (int i = 0; i < kMessages; ++i) flood += test::TestWall::frame(0x1, c.message(i));
    ASSERT_TRUE(wall.sendRaw(std::move(flood)));
    // A ping behind the flood: its pong comes once every message before it was taken.
    wall.sendFrame(0x9, "flood-end");
    wall.waitUntil(
        [](const auto& connections) {
          for (const auto& f : connections.front().frames)
            if (f.opcode == 0xA && f.payload == "flood-end") return true;
          return connections.front().closedAt.has_value();
        },
        120s);
    if (c.type == "set_capture_resolution") {
      // Acted on to the last: the capture size the client reports is the last one asked for.
      const auto configs = wall.messagesOfType("capture_config");
      ASSERT_FALSE(configs.empty());
      EXPECT_EQ(nlohmann::json::parse(configs.back())["topWidth"], 640 + (kMessages - 1) % 1000);
    }
    client.signal(SIGINT);
    EXPECT_EQ(client.wait(60s), c.exitCode) << client.err().substr(0, 2000);
    const std::uintmax_t err = client.err().size();
    const std::uintmax_t text = logBytes(client, "Log_");
    const std::uintmax_t events = logBytes(client, "events-");
    std::printf("flood of %d %s: standard error %ju bytes, text log %ju bytes, event log %ju bytes\n", kMessages,
                c.type.c_str(), err, text, events);
    EXPECT_LT(err, kBound) << client.err().substr(0, 2000);
    EXPECT_LT(text, kBound);
    EXPECT_LT(events, kBound);
  }
}

// The messages a wall may send that leave the session up, the i-th of each
// kind: sizes alternating, so every one changes what the sender is given.
struct MessageKind {
  std::string kind;
  std::function<std::string(int)> message;
};
std::vector<MessageKind> messageKindsThatKeepTheSession() {
  const std::string minimalAnswer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const auto resolution = [](int i, const std::string& more) {
    return std::string(R"({"type":"set_capture_resolution","targetWidth":)") + (i % 2 ? "1280" : "960") +
           R"(,"targetHeight":)" + (i % 2 ? "720" : "540") + R"(,"targetFps":)" + (i % 3 ? "30" : "15") +
           R"(,"settled":true)" + more + "}";
  };
  return {
      {"set_capture_resolution", [=](int i) { return resolution(i, ""); }},
      {"set_capture_resolution with scalabilityMode", [=](int i) { return resolution(i, R"(,"scalabilityMode":"L1T3")"); }},
      {"stream_canvas_status",
       [](int i) { return std::string(R"({"type":"stream_canvas_status","onCanvas":)") + (i % 2 ? "true}" : "false}"); }},
      {"connected", [](int i) { return test::TestWall::connectedMessage("peer-" + std::to_string(i % 2), 2, 1); }},
      {"request_reoffer", [](int) { return std::string(R"({"type":"request_reoffer"})"); }},
      {"answer", [=](int) { return nlohmann::json{{"type", "answer"}, {"sdp", minimalAnswer}}.dump(); }},
      {"answer (not SDP)", [](int) { return std::string(R"({"type":"answer","sdp":"not sdp"})"); }},
      {"ice_candidate",
       [](int i) {
         return R"({"type":"ice_candidate","candidate":"candidate:)" + std::to_string(i) +
                R"( 1 udp 2122260223 127.0.0.1 )" + std::to_string(10000 + i % 50000) +
                R"( typ host","sdpMid":"0","sdpMLineIndex":0})";
       }},
      {"an unknown type", [](int i) { return R"({"type":"x-)" + std::to_string(i % 7) + R"("})"; }},
      {"a field of the wrong type", [](int) { return std::string(R"({"type":"set_capture_resolution","targetWidth":"wide"})"); }},
      {"not an object", [](int) { return std::string("[1,2,3]"); }},
      {"not JSON", [](int i) { return R"({"type":"answer",)" + std::to_string(i); }},
      {"nested too deep", [](int) { return std::string(100, '[') + std::string(100, ']'); }},
  };
}

// Waits until `client` streams to `wall` and the wall's answerer decodes its picture.
void waitForPicture(test::TestWall& wall, test::WebRtcAnswerer& answerer, Client& client) {
  ASSERT_TRUE(client.spawned());
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << client.err();
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const test::ReceivedMedia& m) { return m.connected && m.videoFrames >= 3; }, 60s))
      << client.err();
}

// A ping after what the wall sent: its pong comes once the client's reader
// has taken every message before it.
bool readThrough(test::TestWall& wall, const std::string& mark) {
  wall.sendFrame(0x9, mark);
  return wall.waitUntil(
      [&](const auto& connections) {
        for (const auto& f : connections.back().frames)
          if (f.opcode == 0xA && f.payload == mark) return true;
        return false;
      },
      120s);
}

// While the display streams to a wall that answers, every kind of message the
// wall may send, 50,000 times as fast as the wall can write it: whatever each
// leads to, on whichever thread (the library's signaling thread applying
// sender parameters, the encoder's queue, the library's own log), stays
// within about a megabyte of standard error, text log and event log. The
// figures for each go to the test's output.
TEST(StreamMode, EveryKindOfMessageFloodedWhileStreamingCostsAboutAMegabyteAtMost) {
  constexpr int kMessages = 50000;
  constexpr std::uintmax_t kBound = 1u << 20;
  // A message kind's lines a minute, each shape of line apart, with room for
  // what the stream writes meanwhile: far under one line a message.
  constexpr std::uintmax_t kLineBound = 2000;
  const std::vector<MessageKind> cases = messageKindsThatKeepTheSession();
  // Each ends the mode: the last flood of a session.
  const MessageKind endings[] = {
      {"stop_stream", [](int) { return std::string(R"({"type":"stop_stream"})"); }},
      {"auth_error", [](int) { return std::string(R"({"type":"auth_error","reason":"expired_token"})"); }},
      {"protocol_error",
       [](int) { return std::string(R"({"type":"protocol_error","reason":"bad_stream","message":"No such stream."})"); }},
  };
  const int endingCodes[] = {0, 2, 2};

  // One session streaming to a wall that answers: the floods of `kinds` in
  // turn, then that of `ending`.
  const auto floodSession = [&](std::span<const MessageKind> kinds, const MessageKind& ending, int exitCode) {
    test::TestWall wall;
    test::WebRtcAnswerer answerer(wall);
    Client client({"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()), "--no-audio", "--fps", "5"});
    ASSERT_NO_FATAL_FAILURE(waitForPicture(wall, answerer, client));
    struct Written {
      std::uintmax_t err, text, events;
      std::uintmax_t errLines, textLines, eventLines;
    };
    const auto written = [&] {
      const std::string err = client.err();
      return Written{err.size(),
                     logBytes(client, "Log_"),
                     logBytes(client, "events-"),
                     static_cast<std::uintmax_t>(std::count(err.begin(), err.end(), '\n')),
                     logLines(client, "Log_"),
                     logLines(client, "events-")};
    };
    int floods = 0;
    Written before = written();
    std::vector<const MessageKind*> all;
    for (const MessageKind& c : kinds) all.push_back(&c);
    all.push_back(&ending);
    for (const MessageKind* c : all) {
      SCOPED_TRACE(c->kind);
      std::string flood;
      for (int i = 0; i < kMessages; ++i) flood += test::TestWall::frame(0x1, c->message(i));
      ASSERT_TRUE(wall.sendRaw(std::move(flood)));
      if (c == &ending) {
        EXPECT_EQ(client.wait(120s), exitCode) << client.err().substr(0, 2000);
      } else {
        ASSERT_TRUE(readThrough(wall, "flood-end-" + std::to_string(++floods))) << client.err().substr(0, 2000);
        // What the messages handed to the library's signaling thread is done
        // once an offer asked for after them is made there. The answerer
        // answers it, so the stream goes on into the next flood.
        const std::size_t offers = wall.messagesOfType("offer").size();
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (wall.messagesOfType("offer").size() == offers && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(800ms);  // past the gap between offers
          ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
          wall.waitForMessages("offer", offers + 1, 2s);
        }
        ASSERT_GT(wall.messagesOfType("offer").size(), offers) << client.err().substr(0, 2000);
      }
      if (c->kind == "set_capture_resolution") {
        // Acted on to the last: the capture size the client reports is the last one asked for.
        const auto configs = wall.messagesOfType("capture_config");
        ASSERT_FALSE(configs.empty());
        EXPECT_EQ(nlohmann::json::parse(configs.back())["topWidth"], (kMessages - 1) % 2 ? 1280 : 960);
      }
      const Written after = written();
      std::printf("flood of %d %s while streaming: standard error %ju bytes in %ju lines, text log %ju bytes in %ju "
                  "lines, event log %ju bytes in %ju records\n",
                  kMessages, c->kind.c_str(), after.err - before.err, after.errLines - before.errLines,
                  after.text - before.text, after.textLines - before.textLines, after.events - before.events,
                  after.eventLines - before.eventLines);
      EXPECT_LT(after.err - before.err, kBound) << client.err().substr(before.err, 2000);
      EXPECT_LT(after.text - before.text, kBound);
      EXPECT_LT(after.events - before.events, kBound);
      EXPECT_LT(after.errLines - before.errLines, kLineBound);
      EXPECT_LT(after.textLines - before.textLines, kLineBound);
      EXPECT_LT(after.eventLines - before.eventLines, kLineBound);
      before = after;
    }
  };
  floodSession(cases, endings[0], endingCodes[0]);
  for (std::size_t i = 1; i < std::size(endings); ++i) floodSession({}, endings[i], endingCodes[i]);
}

// A wall sending every kind of message in turn, 400 a second: what they
// lead to is a few hundred lines a minute in all, however many kinds, as
// one kind alone would be (each kind has a bound of its own as well).
TEST(StreamMode, EveryKindOfMessageInTurnCostsAFewHundredLinesAMinuteInAll) {
  const std::vector<MessageKind> kinds = messageKindsThatKeepTheSession();
  test::TestWall wall;
  test::WebRtcAnswerer answerer(wall);
  Client client({"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()), "--no-audio", "--fps", "5"});
  ASSERT_NO_FATAL_FAILURE(waitForPicture(wall, answerer, client));
  const std::uintmax_t before = logLines(client, "Log_");
  const std::size_t errBefore = client.err().size();
  // Ten seconds of 400 a second, the kinds in turn, in batches of 40.
  int sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int batch = 0; batch < 100; ++batch) {
    std::string frames;
    for (int i = 0; i < 40; ++i, ++sent)
      frames += test::TestWall::frame(0x1, kinds[sent % kinds.size()].message(sent / static_cast<int>(kinds.size())));
    ASSERT_TRUE(wall.sendRaw(std::move(frames)));
    std::this_thread::sleep_until(start + (batch + 1) * 100ms);
  }
  ASSERT_TRUE(readThrough(wall, "kinds-end")) << client.err().substr(0, 2000);
  std::this_thread::sleep_for(1s);  // what the library's threads still had to do
  client.signal(SIGINT);
  EXPECT_EQ(client.wait(60s), 0) << client.err().substr(0, 2000);
  const std::uintmax_t lines = logLines(client, "Log_") - before;
  const std::string err = client.err().substr(errBefore);
  const auto errLines = static_cast<std::uintmax_t>(std::count(err.begin(), err.end(), '\n'));
  std::printf("%d messages of %zu kinds in turn over %lld s: text log %ju lines, standard error %ju lines\n", sent,
              kinds.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()),
              lines, errLines);
  // 200 for the wall's messages, the first line of each kind and shape, the
  // counts said at the end, and what the stream itself says meanwhile.
  EXPECT_LT(lines, 400u) << testing::readFile(testing::filesWithPrefix(client.logFolder(), "Log_").at(0)).substr(0, 4000);
  EXPECT_LT(errLines, 400u) << err.substr(0, 4000);
}

// 50,000 sizes asked at once, all but the last beyond any encoder: the
// sender takes the last asked, not each in turn, and a stop right after
// waits for none of them.
TEST(StreamMode, OnlyTheLastAskedSizeIsAppliedAndAStopWaitsForNoneBeforeIt) {
  test::TestWall wall;
  test::WebRtcAnswerer answerer(wall);
  Client client({"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()), "--no-audio", "--fps", "15"});
  ASSERT_NO_FATAL_FAILURE(waitForPicture(wall, answerer, client));
  std::string flood;
  for (int i = 0; i < 50000; ++i) {
    const bool last = i == 49999;
    const std::string w = last ? "480" : i % 2 ? "100000" : "60000";
    const std::string h = last ? "270" : i % 2 ? "60000" : "100000";
    flood += test::TestWall::frame(0x1, R"({"type":"set_capture_resolution","targetWidth":)" + w +
                                            R"(,"targetHeight":)" + h + R"(,"targetFps":15,"settled":)" +
                                            (i % 3 ? "true" : "false") + "}");
  }
  ASSERT_TRUE(wall.sendRaw(std::move(flood)));
  ASSERT_TRUE(readThrough(wall, "sizes-end")) << client.err().substr(0, 2000);
  // The last size asked reaches the wall's picture.
  EXPECT_TRUE(answerer.waitFor([](const test::ReceivedMedia& m) { return m.height > 0 && m.height <= 270; }, 20s))
      << "the wall still gets " << answerer.media().width << "x" << answerer.media().height;
  // A second flood, stopped as soon as the client has read it.
  std::string again;
  for (int i = 0; i < 50000; ++i)
    again += test::TestWall::frame(0x1, std::string(R"({"type":"set_capture_resolution","targetWidth":)") +
                                            (i % 2 ? "100000" : "60000") + R"(,"targetHeight":)" +
                                            (i % 2 ? "60000" : "100000") + R"(,"targetFps":15,"settled":true})");
  ASSERT_TRUE(wall.sendRaw(std::move(again)));
  ASSERT_TRUE(readThrough(wall, "sizes-end-2"));
  const auto stop = std::chrono::steady_clock::now();
  client.signal(SIGINT);
  EXPECT_EQ(client.wait(60s), 0) << client.err().substr(0, 2000);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop);
  std::printf("stopped %lld ms after the client read 50,000 sizes\n", static_cast<long long>(took.count()));
  // A stop ends in a few seconds on a busy machine; behind a queue of
  // reconfigurations it took over ten.
  EXPECT_LT(took, 8s);
}

// A wall's SDP answer the media library cannot parse, its first line made
// of terminal controls (clear screen, bell, a C1 CSI, a right-to-left
// override): the library's complaint quotes the line, and it reaches the
// log escaped, never the terminal raw.
TEST(StreamMode, TheMediaLibraryNeverWritesAWallsTextRaw) {
  test::TestWall wall;
  Client client({"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()), "--no-audio", "--fps", "5"});
  ASSERT_TRUE(client.spawned());
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << client.err();
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(wall.waitForMessages("offer", 1, 20s)) << client.err();
  const std::string sdp = "\x1b[2J\x07\xc2\x9b" "31m\xe2\x80\xae" "evil\r\nv=0\r\n";
  ASSERT_TRUE(wall.send(nlohmann::json{{"type", "answer"}, {"sdp", sdp}}.dump()));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (client.err().find("answer parse error") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  client.signal(SIGINT);
  EXPECT_EQ(client.wait(20s), 0) << client.err();
  const std::string err = client.err();
  EXPECT_NE(err.find("Transport: answer parse error: "), std::string::npos) << err;
  for (const char* control : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae"})
    EXPECT_EQ(err.find(control), std::string::npos) << control << " in " << ::testing::PrintToString(err);
  // The library's own line, in the log at error level, the line it quotes escaped.
  const auto logs = testing::filesWithPrefix(client.logFolder(), "Log_");
  ASSERT_EQ(logs.size(), 1u);
  const std::string text = testing::readFile(logs[0]);
  const auto library = text.find("webrtc (");
  ASSERT_NE(library, std::string::npos) << text;
  EXPECT_NE(text.find("\\x1B[2J\\x07\\u009B31m\\u202Eevil", library), std::string::npos) << text.substr(library, 400);
}

// The scheme and path typed with "--signal" are the ones dialled: a TLS wall
// is reached over TLS at that path, and the banner says so. A path beyond
// ASCII goes out percent-encoded, an escape typed in it as it is.
TEST(StreamMode, SignalSchemeAndPathAreHonoured) {
  struct Case {
    std::string scheme;
    bool tls;
    std::string path;
    std::string sent;
  };
  const Case cases[] = {
      {"wss", true, "/walls/lobby", "/walls/lobby"},
      {"https", true, "/walls/lobby", "/walls/lobby"},
      {"ws", false, "/walls/lobby", "/walls/lobby"},
      {"ws", false, "/w\xC3\xA4lls/\xE6\x97\xA5?x=\xC3\xA4%20\"1\"", "/w%C3%A4lls/%E6%97%A5?x=%C3%A4%20%221%22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme + c.path);
    test::TestWall::Options options;
    options.tls = c.tls;
    test::TestWall wall(options);
    const std::string endpoint = c.scheme + "://127.0.0.1:" + std::to_string(wall.port()) + c.path;
    Client client({"stream", "--signal", endpoint, "--no-audio", "--fps", "5"});
    ASSERT_TRUE(client.spawned());
    ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << client.err();
    EXPECT_TRUE(wall.connections().front().upgradeRequest.starts_with("GET " + c.sent + " HTTP/1.1\r\n"))
        << wall.connections().front().upgradeRequest;
    client.signal(SIGINT);
    EXPECT_EQ(client.wait(10s), 0) << client.err();
    // Stopped by the user: the wall hears a normal close, not a dropped connection.
    EXPECT_EQ(wall.connections().front().closeCode, 1000) << client.err();
    EXPECT_NE(client.out().find(std::string("  endpoint=") + (c.tls ? "wss" : "ws") +
                                "://127.0.0.1:" + std::to_string(wall.port()) + c.path + "\n"),
              std::string::npos)
        << client.out();
  }
}

// The banner gives the endpoint in the form "--signal" takes back: an IPv6
// host in brackets.
TEST(StreamMode, TheBannerWritesAnIPv6HostInBrackets) {
  const int port = test::unusedLoopbackPort();
  struct Case {
    std::string signal;
    std::string banner;
  };
  const Case cases[] = {
      {"::1", "  signal=[::1]:8080  "},
      {"[::1]:" + std::to_string(port), "  signal=[::1]:" + std::to_string(port) + "  "},
      {"127.0.0.1:" + std::to_string(port), "  signal=127.0.0.1:" + std::to_string(port) + "  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    Client client({"stream", "--signal", c.signal, "--no-audio"});
    ASSERT_TRUE(client.spawned());
    // Whatever the address answers (nothing listens there in a test), the banner came first.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (client.out().find("  signal=") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    client.signal(SIGINT);
    client.wait(20s);
    EXPECT_NE(client.out().find(c.banner), std::string::npos) << client.out();
  }
}

// A stop from the first instant ends the mode as Ctrl+C does: exit 0, its
// log closed with "process.stop", no failed start reported. Also while the
// wall has not answered the upgrade, which would take 5 s to give up on.
TEST(StreamMode, AStopFromTheFirstInstantEndsTheModeCleanly) {
  HALVIT_FIXTURE_OR_SKIP(file, "h264_halves");
  struct Case {
    std::vector<std::string> source;
    int signal;
    bool duringUpgrade;  // else as soon as the process has its log
  };
  const Case cases[] = {
      {{"--no-audio"}, SIGTERM, false},
      {{"--no-audio"}, SIGINT, false},
      {{"--no-audio"}, SIGTERM, true},
      {{"--no-audio"}, SIGINT, true},
      {{"--file", file}, SIGTERM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.source) + " signal " + std::to_string(c.signal) +
                 (c.duringUpgrade ? " during the upgrade" : " at the start"));
    test::TestWall wall(test::TestWall::Options{.upgrade = test::UpgradeAnswer::Silent});
    std::vector<std::string> args = {"stream", "--signal",
                                     "127.0.0.1:" + std::to_string(wall.port())};
    args.insert(args.end(), c.source.begin(), c.source.end());
    Client client(args);
    ASSERT_TRUE(client.spawned());
    if (c.duringUpgrade) {
      ASSERT_TRUE(wall.waitUntil(
          [](const auto& connections) {
            return !connections.empty() && !connections[0].upgradeRequest.empty();
          },
          20s))
          << client.err();
    } else {
      // The log opens within the first instants, well before the process
      // is done starting its services.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (testing::filesWithPrefix(client.logFolder(), "Log_").empty() &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    }
    client.signal(c.signal);
    // Waiting out the upgrade would take 5 s; killed by the signal, the
    // process gives no exit code at all.
    EXPECT_EQ(client.wait(c.duringUpgrade ? 4s : 20s), 0) << client.err();
    EXPECT_EQ(client.err().find("start failed"), std::string::npos) << client.err();
    EXPECT_EQ(eventsOf(client, "process.stop").size(), 1u) << client.err();
  }
}

// Ctrl+C, SIGTERM and SIGHUP within the first milliseconds after exec end
// the mode as a later stop does: exit 0 with its log closed, never death by
// the signal. Until the program's first instruction the system's loader
// maps and links its libraries (a few hundred milliseconds on a busy
// machine), and a signal then ends any program unless the starting process
// holds it blocked: these runs start with the three blocked, and the
// program takes what waits at its first instruction.
TEST(StreamMode, AStopInTheFirstMillisecondsEndsTheModeCleanly) {
  test::TestWall wall(test::TestWall::Options{.upgrade = test::UpgradeAnswer::Silent});
  for (const int delayMs : {0, 10, 50}) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE("signal " + std::to_string(signal) + " after " + std::to_string(delayMs) + " ms");
      testing::ChildProcess::Options options{.beforeSpawn = [](const fs::path& dir) {
        ::setenv("HALVIT_DECK_LOG_DIR", (dir / "logs").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
      }};
      options.blockedSignals = {SIGINT, SIGTERM, SIGHUP};
      testing::ChildProcess client(
          HALVIT_CLIENT_EXE, {"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()), "--no-audio"},
          "stream-early-stop", options);
      ASSERT_TRUE(client.spawned());
      if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      client.signal(signal);
      EXPECT_EQ(client.wait(20s), 0) << client.err();
      std::size_t stops = 0;
      for (const auto& file : testing::filesWithPrefix(client.dir() / "logs" / "feedlink-client", "events-"))
        for (const auto& line : testing::readLines(file)) {
          const auto record = nlohmann::json::parse(line, nullptr, false);
          stops += record.is_object() && record.value("kind", "") == "process.stop" ? 1 : 0;
        }
      EXPECT_EQ(stops, 1u) << client.err();
    }
  }
}

// The wall's side of the handshake, with the real program: every frame a
// client must fail ends its connection with the code that says why (1002,
// or 1007 for text that is not UTF-8), is not acted on, and is said once in
// the log; the wall's own close is answered with its code; a binary message
// is a line in the log.
TEST(StreamMode, TheWallsFramesAreAnsweredAndLogged) {
  test::TestWall wall;
  Client client({"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()), "--no-audio",
                 "--fps", "5"});
  ASSERT_TRUE(client.spawned());
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << client.err();
  const std::string reoffer = R"({"type":"request_reoffer"})";
  struct Case {
    std::string frame;  // raw, behind a binary message on the first connection
    int closeCode;
    std::string line;
  };
  const Case cases[] = {
      {test::TestWall::frame(0x1, reoffer).replace(0, 1, "\xC1"), 1002,
       "a frame with reserved bits set, and no extension was agreed"},
      {test::TestWall::frame(0x1, R"({"type":"stop_stream"})", true, true), 1002, "a masked frame from the wall"},
      {test::TestWall::frame(0x1, "{\"type\":\"\xC3\"}"), 1007, "a text message of 12 bytes that is not valid UTF-8"},
      {test::TestWall::frame(0x8, std::string("\x03\xE8\xFF", 3)), 1007, "a close frame whose reason is not valid UTF-8"},
      {test::TestWall::frame(0x9, std::string(126, 'p')), 1002, "a control frame longer than 125 bytes"},
      {test::TestWall::frame(0x1, R"({"type":)", false) + test::TestWall::frame(0x1, reoffer), 1002,
       "a new message before the last one was finished"},
      {test::TestWall::frame(0x0, R"({"type":"stop_stream"})"), 1002, "a continuation frame with no message to continue"},
      {test::TestWall::frame(0x8, std::string("\x03\xE9", 2)), 1001, ""},  // going away, answered in kind
  };
  ASSERT_TRUE(wall.sendFrame(0x2, std::string("\x01\x02", 2)));
  std::size_t hellos = 1;
  for (const Case& c : cases) {
    ASSERT_TRUE(wall.sendRaw(c.frame));
    ASSERT_TRUE(wall.waitForMessages("hello", ++hellos, 20s)) << client.err();
  }
  client.signal(SIGINT);
  EXPECT_EQ(client.wait(20s), 0) << client.err();
  const auto connections = wall.connections();
  ASSERT_EQ(connections.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(connections[i].closeCode, cases[i].closeCode) << cases[i].line;
  EXPECT_EQ(connections.back().closeCode, 1000);
  // Acted on none: no offer for a reoffer, no stop for a stop.
  EXPECT_TRUE(wall.messagesOfType("offer").empty());
  EXPECT_EQ(client.out().find("the wall stopped the stream"), std::string::npos);
  const auto logs = testing::filesWithPrefix(client.logFolder(), "Log_");
  ASSERT_EQ(logs.size(), 1u);
  const std::string text = testing::readFile(logs[0]);
  EXPECT_NE(text.find("[sig] ignored a binary message of 2 bytes from the wall"), std::string::npos);
  for (const Case& c : cases) {
    if (c.line.empty()) continue;
    std::size_t said = 0;
    for (std::size_t at = text.find("[sig] " + c.line + " - closing the connection"); at != std::string::npos;
         at = text.find("[sig] " + c.line + " - closing the connection", at + 1))
      ++said;
    EXPECT_EQ(said, 1u) << c.line;
  }
}

// The wall's certificate is kept with the known walls: a later run refuses
// a changed one as a redial within one run does, until the user re-pairs by
// removing the pin from the settings (README).
TEST(StreamMode, AChangedCertificateIsRefusedInALaterRunUntilRePaired) {
  test::TestWall wall(test::TestWall::Options{.tls = true, .freshCertificate = true});
  const fs::path config =
      fs::temp_directory_path() / ("halvit-stream-pins-" + std::to_string(::getpid()));
  fs::remove_all(config);
  const std::vector<std::string> args = {
      "stream", "--signal", "wss://127.0.0.1:" + std::to_string(wall.port()), "--no-audio",
      "--fps", "5"};
  {
    Client first(args, config);
    ASSERT_TRUE(first.spawned());
    ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << first.err();
    first.signal(SIGINT);
    ASSERT_EQ(first.wait(10s), 0) << first.err();
  }
  const std::string pinned = wall.certSha256();
  wall.replaceCertificate();
  {
    Client second(args, config);
    ASSERT_TRUE(second.spawned());
    EXPECT_EQ(second.wait(20s), 2) << second.err();
    EXPECT_NE(second.err().find("does not match the one pinned for 127.0.0.1 (" + pinned + ")"),
              std::string::npos)
        << second.err();
    EXPECT_EQ(wall.messagesOfType("hello").size(), 1u);
  }
  // Re-paired as README says: the host's entry leaves "pinnedCertificates".
  const fs::path settings = config / "HalvitDeck" / "source-client" / "config.json";
  ASSERT_TRUE(fs::exists(settings));
  auto doc = nlohmann::json::parse(testing::readFile(settings));
  ASSERT_EQ(doc["pinnedCertificates"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["pinnedCertificates"][0]["host"], "127.0.0.1");
  EXPECT_EQ(doc["pinnedCertificates"][0]["certSha256"], pinned);
  doc["pinnedCertificates"] = nlohmann::json::array();
  std::ofstream(settings, std::ios::trunc) << doc.dump();
  {
    Client third(args, config);
    ASSERT_TRUE(third.spawned());
    ASSERT_TRUE(wall.waitForMessages("hello", 2, 20s)) << third.err();
    third.signal(SIGINT);
    EXPECT_EQ(third.wait(10s), 0) << third.err();
  }
  EXPECT_EQ(nlohmann::json::parse(testing::readFile(settings))["pinnedCertificates"][0]["certSha256"],
            wall.certSha256());
  fs::remove_all(config);
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<std::string> wssArgs(const test::TestWall& wall) {
  return {"stream", "--signal", "wss://127.0.0.1:" + std::to_string(wall.port()), "--no-audio", "--fps", "5"};
}

fs::path freshConfigHome(const std::string& name) {
  const fs::path home = fs::temp_directory_path() / ("halvit-stream-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "HalvitDeck" / "source-client");
  return home;
}

// A hand edit that left the settings unreadable (a comma before "]") must
// not turn the pins off: the file is kept byte for byte, said once on
// standard error with its path and what is wrong, and no certificate is
// trusted on first contact until the file is mended.
TEST(StreamMode, ASettingsFileThatDoesNotReadIsKeptAndTrustsNoFirstContact) {
  test::TestWall wall(test::TestWall::Options{.tls = true, .freshCertificate = true});
  const fs::path config = freshConfigHome("damaged");
  const fs::path settings = config / "HalvitDeck" / "source-client" / "config.json";
  const std::string damaged = "{\n  \"lastHost\": \"10.0.0.5\",\n  \"knownSystems\": [{\"systemId\": \"wall-1\", "
                              "\"host\": \"10.0.0.5\"}],\n  \"pinnedCertificates\": [\n    {\"host\": \"10.0.0.6\", "
                              "\"certSha256\": \"" + std::string(64, 'b') + "\"},\n  ]\n}\n";
  std::ofstream(settings, std::ios::binary) << damaged;
  {
    Client refused(wssArgs(wall), config);
    ASSERT_TRUE(refused.spawned());
    EXPECT_EQ(refused.wait(20s), 2) << refused.err();
    const std::string err = refused.err();
    EXPECT_EQ(occurrences(err, "settings: " + settings.string() +
                                   " cannot be read: it is not valid JSON: parse error at line 6, column 3"),
              1u)
        << err;
    EXPECT_NE(err.find("no certificate is trusted on first contact until it is mended or moved away"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("pinned on first contact"), std::string::npos) << err;
  }
  EXPECT_EQ(testing::readFile(settings), damaged);
  EXPECT_TRUE(wall.messagesOfType("hello").empty());

  std::string mended = damaged;
  mended.erase(mended.rfind("},") + 1, 1);
  std::ofstream(settings, std::ios::binary | std::ios::trunc) << mended;
  {
    Client run(wssArgs(wall), config);
    ASSERT_TRUE(run.spawned());
    ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << run.err();
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(10s), 0) << run.err();
  }
  const auto doc = nlohmann::json::parse(testing::readFile(settings));
  EXPECT_EQ(doc["lastHost"], "10.0.0.5");
  EXPECT_EQ(doc["knownSystems"].size(), 1u);
  ASSERT_EQ(doc["pinnedCertificates"].size(), 2u) << doc.dump();
  EXPECT_EQ(doc["pinnedCertificates"][0]["host"], "127.0.0.1");
  EXPECT_EQ(doc["pinnedCertificates"][0]["certSha256"], wall.certSha256());
  fs::remove_all(config);
}

// A TLS service at a mistyped port answers the upgrade as no wall does,
// however much of a wall's answer it mimics: it is refused as a 404 is, its
// certificate is not pinned, and the wall of that host is then pinned with
// its own.
TEST(StreamMode, OnlyAPeerThatAnswersAsAWallIsPinned) {
  struct Case {
    std::string answer;
    std::string statusLine;
  };
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"HTTP/1.1 426 Upgrade Required\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: {accept}\r\nRetry-After: 101\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required"},
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 101\r\nUpgrade: websocket\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.1 200 OK\r\nUpgrade: h2c\r\nConnection: Upgrade\r\nContent-Length: 101\r\n\r\n", "HTTP/1.1 200 OK"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols"},
  };
  test::TestWall wall(test::TestWall::Options{.tls = true, .freshCertificate = true});
  const fs::path config = freshConfigHome("not-a-wall");
  const fs::path settings = config / "HalvitDeck" / "source-client" / "config.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    test::TestWall other(test::TestWall::Options{.tls = true,
                                                 .freshCertificate = true,
                                                 .upgrade = test::UpgradeAnswer::Custom,
                                                 .customUpgrade = c.answer});
    // Refused as a 404 is: exit 2 with the status line, no hello, no pin.
    Client mistyped(wssArgs(other), config);
    ASSERT_TRUE(mistyped.spawned());
    EXPECT_EQ(mistyped.wait(20s), 2) << mistyped.err();
    EXPECT_NE(mistyped.err().find("WebSocket upgrade refused: " + c.statusLine + " ("), std::string::npos)
        << mistyped.err();
    EXPECT_EQ(mistyped.err().find("pinned on first contact"), std::string::npos) << mistyped.err();
    EXPECT_TRUE(other.messages().empty()) << mistyped.err();
    if (fs::exists(settings))
      EXPECT_TRUE(nlohmann::json::parse(testing::readFile(settings))["pinnedCertificates"].empty());
  }
  {
    Client run(wssArgs(wall), config);
    ASSERT_TRUE(run.spawned());
    ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << run.err();
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(10s), 0) << run.err();
    EXPECT_NE(run.err().find("certificate of 127.0.0.1 pinned on first contact: " + wall.certSha256()),
              std::string::npos)
        << run.err();
  }
  const auto doc = nlohmann::json::parse(testing::readFile(settings));
  ASSERT_EQ(doc["pinnedCertificates"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["pinnedCertificates"][0]["certSha256"], wall.certSha256());
  fs::remove_all(config);
}

// A settings folder that takes no writes, or a read-only home where none
// is yet (it cannot be made): the failed save is said with the reason,
// nothing claims the pin was kept, and the pin still holds for the rest of
// the run (a changed certificate at a redial is refused).
TEST(StreamMode, APinThatCannotBeSavedIsSaidAndHoldsForTheRun) {
  if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespaces here";
  struct Case {
    std::string name;
    bool folder;        // the settings folder is there
    std::string mount;  // what is mounted read-only, under the config home
    std::string said;   // why the pin is not kept, after "it could not be kept - "; "{home}" the config home
  };
  const Case cases[] = {
      {"a read-only settings folder", true, "/HalvitDeck/source-client",
       "cannot save {home}/HalvitDeck/source-client/config.json: "},
      {"a read-only home with no settings folder yet", false, "",
       "cannot make {home}/HalvitDeck (Read-only file system): no run on this home can keep a pin, so each one "
       "trusts the certificate it meets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestWall wall(test::TestWall::Options{.tls = true, .freshCertificate = true});
    const fs::path config = freshConfigHome("read-only");
    if (!c.folder) fs::remove_all(config / "HalvitDeck");
    const fs::path folder = config / "HalvitDeck" / "source-client";
    std::vector<std::string> args = wssArgs(wall);
    const std::string script = "mount --bind -o ro \"$XDG_CONFIG_HOME" + c.mount + "\" \"$XDG_CONFIG_HOME" + c.mount +
                               "\" && exec \"$0\" \"$@\"";
    args.insert(args.begin(), {"-m", "sh", "-c", script, HALVIT_CLIENT_EXE});
    testing::ChildProcess run("/usr/bin/unshare", args, "read-only-settings",
                              {.beforeSpawn = [&config](const fs::path& dir) {
                                ::setenv("HALVIT_DECK_LOG_DIR", (dir / "logs").c_str(), 1);
                                ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
                              }});
    ASSERT_TRUE(run.spawned());
    ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << run.err();
    const std::string settings = (folder / "config.json").string();
    const auto saidDeadline = std::chrono::steady_clock::now() + 10s;
    while (run.err().find("holds for this run only") == std::string::npos &&
           std::chrono::steady_clock::now() < saidDeadline)
      std::this_thread::sleep_for(20ms);
    std::string err = run.err();
    std::string said = c.said;
    if (const auto at = said.find("{home}"); at != std::string::npos) said.replace(at, 6, config.string());
    EXPECT_NE(err.find("certificate of 127.0.0.1 (" + wall.certSha256() +
                       ") holds for this run only: it could not be kept - " + said),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("(Read-only file system)"), std::string::npos) << err;
    EXPECT_EQ(err.find("pinned on first contact"), std::string::npos) << err;

    wall.replaceCertificate();
    ASSERT_TRUE(wall.dropConnection());
    const auto refusedDeadline = std::chrono::steady_clock::now() + 20s;
    while (run.err().find("does not match the one pinned for 127.0.0.1") == std::string::npos &&
           std::chrono::steady_clock::now() < refusedDeadline)
      std::this_thread::sleep_for(20ms);
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(10s), 0) << run.err();
    err = run.err();
    EXPECT_NE(err.find("does not match the one pinned for 127.0.0.1"), std::string::npos) << err;
    EXPECT_EQ(wall.messagesOfType("hello").size(), 1u);
    EXPECT_FALSE(fs::exists(settings));
    fs::remove_all(config);
  }
}

// Folders the program owns, found open, are closed by any run that may use
// the settings, a plain ws:// stream included; links are left alone.
TEST(StreamMode, TheSettingsFoldersAreClosedToOthers) {
  test::TestWall wall;
  const fs::path config = freshConfigHome("modes");
  const fs::path product = config / "HalvitDeck";
  const fs::path folder = product / "source-client";
  const fs::path outside = config / "outside.txt";
  std::ofstream(folder / "config.json") << "{}";
  std::ofstream(outside) << "not ours";
  fs::create_directory(folder / "inner");
  fs::create_symlink(outside, folder / "link");
  // Open to others' reads: one open to their writes is refused instead.
  fs::permissions(product, fs::perms(0755));
  fs::permissions(folder, fs::perms(0755));
  fs::permissions(folder / "inner", fs::perms::all);
  fs::permissions(folder / "config.json", fs::perms(0666));
  fs::permissions(outside, fs::perms(0666));
  {
    Client run({"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()), "--no-audio", "--fps", "5"},
               config);
    ASSERT_TRUE(run.spawned());
    ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << run.err();
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(10s), 0) << run.err();
  }
  const auto mode = [](const fs::path& p) {
    return static_cast<int>(fs::symlink_status(p).permissions() & fs::perms::mask);
  };
  EXPECT_EQ(mode(product), 0700);
  EXPECT_EQ(mode(folder), 0700);
  EXPECT_EQ(mode(folder / "inner"), 0700);
  EXPECT_EQ(mode(folder / "config.json"), 0600);
  EXPECT_EQ(mode(outside), 0666);
  fs::remove_all(config);
}

std::string wssArgsTo(const test::TestWall& wall, const std::string& host) {
  return "wss://" + host + ":" + std::to_string(wall.port());
}

std::string colonForm(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

// Each way a hand edit can leave the wall's pin unreadable, with the real
// program: said once on standard error (the file, the member, the host), no
// first contact trusted (exit 2, no hello), and the file as it was. The
// line openssl prints is read as the pin it is.
TEST(StreamMode, APinThatDoesNotReadTrustsNoFirstContactAndIsKept) {
  test::TestWall wall(test::TestWall::Options{.tls = true, .freshCertificate = true});
  const std::string cert = wall.certSha256();
  const std::string lost = cert.substr(0, 63);
  struct Case {
    std::string name;
    std::string members;
    std::string said;  // after "settings: <path>"
  };
  const Case cases[] = {
      {"one digit short", R"("pinnedCertificates": [{"host": "127.0.0.1", "certSha256": ")" + lost + R"("}])",
       ": pinnedCertificates[0] (host 127.0.0.1) cannot be read: certSha256 is not a SHA-256 fingerprint"},
      {"a number", R"("pinnedCertificates": [{"host": "127.0.0.1", "certSha256": 5}])",
       ": pinnedCertificates[0] (host 127.0.0.1) cannot be read: certSha256 is not"},
      {"an object", R"("pinnedCertificates": {"127.0.0.1": ")" + cert + R"("})",
       ": pinnedCertificates cannot be read: it is not a list"},
      {"a second key", R"("pinnedCertificates": [], "pinnedCertificates": [{"host": "127.0.0.1", "certSha256": ")" + cert + R"("}])",
       " cannot be read: the member \"pinnedCertificates\" is written twice in one object"},
      {"a number for the list", R"("pinnedCertificates": 5)", ": pinnedCertificates cannot be read: it is not a list"},
      {"a known wall one digit short",
       R"("knownSystems": [{"systemId": "w", "host": "127.0.0.1", "port": 8443, "certSha256": ")" + lost + R"("}])",
       ": knownSystems[0] (host 127.0.0.1) cannot be read: certSha256 is not a SHA-256 fingerprint"},
      {"a number out of range",
       R"("knownSystems": [{"systemId": "w", "host": "10.0.0.5", "lastSeenMs": 1e999}])",
       " cannot be read: it holds a number out of range"},
      {"nesting without end", "\"x\": " + std::string(100000, '[') + std::string(100000, ']'),
       " cannot be read: it is nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path config = freshConfigHome("unreadable-pin");
    const fs::path settings = config / "HalvitDeck" / "source-client" / "config.json";
    const std::string text = "{\n  \"lastHost\": \"10.0.0.5\",\n  " + c.members + "\n}\n";
    std::ofstream(settings, std::ios::binary) << text;
    {
      Client run({"stream", "--signal", wssArgsTo(wall, "127.0.0.1"), "--no-audio", "--fps", "5"}, config);
      ASSERT_TRUE(run.spawned());
      EXPECT_EQ(run.wait(20s), 2) << run.err();
      const std::string err = run.err();
      EXPECT_EQ(occurrences(err, "settings: " + settings.string() + c.said), 1u) << err;
      EXPECT_NE(err.find("no certificate is trusted on first contact until it is mended"), std::string::npos) << err;
      EXPECT_EQ(err.find("pinned on first contact"), std::string::npos) << err;
      EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
    }
    EXPECT_EQ(testing::readFile(settings), text);
    EXPECT_TRUE(wall.messagesOfType("hello").empty());
    fs::remove_all(config);
  }

  // Pasted as openssl prints it: the wall's pin, so its certificate is
  // taken and another is refused.
  const fs::path config = freshConfigHome("openssl-pin");
  const fs::path settings = config / "HalvitDeck" / "source-client" / "config.json";
  std::ofstream(settings) << R"({"pinnedCertificates": [{"host": "127.0.0.1", "certSha256": "sha256 Fingerprint=)"
                          << colonForm(cert) << R"("}]})";
  {
    Client run({"stream", "--signal", wssArgsTo(wall, "127.0.0.1"), "--no-audio", "--fps", "5"}, config);
    ASSERT_TRUE(run.spawned());
    ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << run.err();
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(10s), 0) << run.err();
    EXPECT_EQ(run.err().find("pinned on first contact"), std::string::npos) << run.err();
  }
  wall.replaceCertificate();
  {
    Client run({"stream", "--signal", wssArgsTo(wall, "127.0.0.1"), "--no-audio", "--fps", "5"}, config);
    ASSERT_TRUE(run.spawned());
    EXPECT_EQ(run.wait(20s), 2) << run.err();
    EXPECT_NE(run.err().find("does not match the one pinned for 127.0.0.1 (" + cert + ")"), std::string::npos)
        << run.err();
  }
  fs::remove_all(config);
}

// With 127.0.0.1 pinned, every spelling the resolver dials to it is held to
// that pin: none is a first contact.
TEST(StreamMode, EverySpellingOfAPinnedAddressIsHeldToItsPin) {
  test::TestWall wall(test::TestWall::Options{.tls = true, .freshCertificate = true});
  const std::string other(64, 'a');
  const fs::path config = freshConfigHome("spellings");
  const fs::path settings = config / "HalvitDeck" / "source-client" / "config.json";
  const std::string text = R"({"pinnedCertificates": [{"host": "127.0.0.1", "certSha256": ")" + other + R"("}]})";
  std::ofstream(settings) << text;
  for (const char* host : {"127.1", "2130706433", "0x7f.0.0.1", "0177.0.0.1", "127.000.000.001",
                           "[::ffff:127.0.0.1]", "[::ffff:7f00:1]"}) {
    SCOPED_TRACE(host);
    Client run({"stream", "--signal", wssArgsTo(wall, host), "--no-audio", "--fps", "5"}, config);
    ASSERT_TRUE(run.spawned());
    EXPECT_EQ(run.wait(20s), 2) << run.err();
    EXPECT_NE(run.err().find("does not match the one pinned for 127.0.0.1 (" + other + ")"), std::string::npos)
        << run.err();
    EXPECT_EQ(run.err().find("pinned on first contact"), std::string::npos) << run.err();
  }
  EXPECT_TRUE(wall.messagesOfType("hello").empty());
  EXPECT_EQ(testing::readFile(settings), text);
  fs::remove_all(config);
}

// The files of a folder as they are on disk, to tell that a run changed
// none: contents byte for byte (the identity and size of a huge one).
std::map<std::string, std::string> folderAsItIs(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    std::string& what = files[entry.path().string()];
    what = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode) && st.st_size <= (64 << 20)) what += " " + testing::readFile(entry.path());
  }
  return files;
}

// `text` (ASCII) as an editor saves it in UTF-16, with its byte order mark.
std::string utf16(const std::string& text, bool bigEndian) {
  std::string out = bigEndian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
  for (const char c : text) out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  return out;
}

// What the program cannot read, or may not trust, never becomes trust in a
// certificate, and a file it did not read is never written over. Each case
// is the settings as they are on disk while the wall shows a certificate
// other than the one kept for it: the run refuses it (exit 2), says why,
// sends nothing, pins nothing, and leaves every file as it was. The pin
// kept is read wherever the file can be read as the user means it: behind
// a byte order mark, behind a link into the user's own folders, with a
// port, a scheme or a final dot. What the file says is a few lines,
// however many entries it holds.
TEST(StreamMode, SettingsThatCannotBeReadOrTrustedTrustNoCertificate) {
  test::TestWall wall(test::TestWall::Options{.tls = true, .freshCertificate = true});
  const std::string other(64, 'a');
  const std::string pinOf127 = R"({"pinnedCertificates": [{"host": "127.0.0.1", "certSha256": ")" + other + R"("}]})";
  const auto pinOf = [&](const std::string& host) {
    return R"({"pinnedCertificates": [{"host": )" + nlohmann::json(host).dump() + R"(, "certSha256": ")" + other +
           R"("}], "keepMe": {"note": "mine"}})";
  };
  const std::string refusedPin = "does not match the one pinned for 127.0.0.1 (" + other + ")";
  const std::string noFirstContact = "no certificate is trusted on first contact";
  // Settings that pin nothing for the wall: read, its certificate would be a first contact.
  const std::string noPin = R"({"pinnedCertificates": [], "developerMode": true})";
  const std::string big = R"({"pinnedCertificates": [], "note": ")" + std::string(50 << 20, 'x') + "\"}";
  // The wall's pin, then as many second pins of two hosts as a file read holds.
  std::string secondPins = R"({"pinnedCertificates":[{"host":"127.0.0.1","certSha256":")" + other + "\"}";
  for (int i = 1; i < 9000; ++i)
    secondPins += R"(,{"host":"127.0.0.)" + std::to_string(1 + i % 2) + R"(","certSha256":")" + std::string(64, 'b') + "\"}";
  secondPins += "]}";
  struct Case {
    std::string name;
    // Makes the settings under the config home; the folder whose files must stay as they are.
    std::function<fs::path(const fs::path& home, const fs::path& app)> make;
    std::string host = "127.0.0.1";  // dialled
    std::vector<std::string> said;   // "{home}" stands for the config home
    bool root = false;               // only root can give a file away
  };
  const auto file = [](const std::string& bytes) {
    return [bytes](const fs::path&, const fs::path& app) {
      std::ofstream(app / "config.json", std::ios::binary) << bytes;
      return app;
    };
  };
  const auto linkTo = [&](int mode, int parentMode) {
    return [&, mode, parentMode](const fs::path& home, const fs::path& app) {
      const fs::path target = home / "dotfiles" / "halvit";
      fs::create_directories(target);
      std::ofstream(target / "config.json", std::ios::binary) << pinOf127;
      fs::permissions(target, fs::perms(mode));
      fs::permissions(target.parent_path(), fs::perms(parentMode));
      fs::remove(app);
      fs::create_directory_symlink(target, app);
      return target;
    };
  };
  const Case cases[] = {
      {"UTF-8 with a byte order mark",
       file("\xEF\xBB\xBF{\"pinnedCertificates\":[{\"host\":\"127.0.0.1\",\"certSha256\":\"" + colonForm(other) +
            "\"}],\"keepMe\":{\"note\":\"mine\"}}"),
       "127.0.0.1", {refusedPin}},
      {"UTF-16, little-endian, with its mark", file(utf16(pinOf127, false)), "127.0.0.1",
       {"config.json cannot be read: it is written in UTF-16 (little-endian, with a byte order mark)", noFirstContact}},
      {"UTF-16, big-endian, with its mark", file(utf16(pinOf127, true)), "127.0.0.1",
       {"config.json cannot be read: it is written in UTF-16 (big-endian, with a byte order mark)", noFirstContact}},
      {"a link into the user's own folder", linkTo(0700, 0755), "127.0.0.1", {refusedPin}},
      {"a link to a folder others can write", linkTo(0777, 0755), "127.0.0.1",
       {"{home}/HalvitDeck/source-client is a symbolic link: {home}/dotfiles/halvit can be written by other users",
        noFirstContact}},
      {"a link into a folder others can write", linkTo(0700, 0777), "127.0.0.1",
       {"{home}/HalvitDeck/source-client is a symbolic link: {home}/dotfiles can be written by other users",
        noFirstContact}},
      {"another user's folder",
       [&](const fs::path&, const fs::path& app) {
         std::ofstream(app / "config.json") << pinOf127;
         EXPECT_EQ(::chown(app.c_str(), 65534, 65534), 0);
         return app;
       },
       "127.0.0.1", {"{home}/HalvitDeck/source-client belongs to another user", noFirstContact}, true},
      {"a pin written with its port", file(pinOf("127.0.0.1:47443")), "127.0.0.1", {refusedPin}},
      {"a pin written as an address", file(pinOf("wss://127.0.0.1/signal")), "127.0.0.1", {refusedPin}},
      {"a pin whose port is none", file(pinOf("127.0.0.1:0")), "127.0.0.1",
       {"pinnedCertificates[0] (host 127.0.0.1) cannot be read: host is not a host name or address", noFirstContact}},
      {"a name pinned with its final dot", file(pinOf("localhost.")), "localhost",
       {"does not match the one pinned for localhost (" + other + ")"}},
      {"nine thousand second pins", file(secondPins), "127.0.0.1",
       {refusedPin, "config.json: 8995 more part(s) of pinnedCertificates cannot be read"}},
      {"a 50 MB member", file(big), "127.0.0.1",
       {"config.json cannot be read: it holds " + std::to_string(big.size()) + " bytes, more than the 1048576",
        noFirstContact}},
      {"a sparse file of 8 GiB",
       [&](const fs::path&, const fs::path& app) {
         std::ofstream(app / "config.json") << noPin;
         fs::resize_file(app / "config.json", std::uintmax_t{8} << 30);
         return app;
       },
       "127.0.0.1", {"config.json cannot be read: it holds 8589934592 bytes, more than the 1048576", noFirstContact}},
      {"a hard link",
       [&](const fs::path& home, const fs::path& app) {
         std::ofstream(home / "elsewhere.json") << noPin;
         fs::create_hard_link(home / "elsewhere.json", app / "config.json");
         return home;
       },
       "127.0.0.1", {"config.json cannot be read: it has another name elsewhere (a hard link)", noFirstContact}},
      {"another user's file",
       [&](const fs::path&, const fs::path& app) {
         std::ofstream(app / "config.json") << noPin;
         EXPECT_EQ(::chown((app / "config.json").c_str(), 65534, 65534), 0);
         return app;
       },
       "127.0.0.1", {"config.json cannot be read: it belongs to another user (uid 65534)", noFirstContact}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root && ::geteuid() != 0) {
      std::printf("[ SKIPPED  ] %s: only root can give a file away\n", c.name.c_str());
      continue;
    }
    const fs::path home = freshConfigHome("refused-settings");
    fs::permissions(home, fs::perms(0755));
    const fs::path kept = c.make(home, home / "HalvitDeck" / "source-client");
    const auto before = folderAsItIs(kept);
    const std::size_t hellos = wall.messagesOfType("hello").size();
    {
      Client run({"stream", "--signal", wssArgsTo(wall, c.host), "--no-audio", "--fps", "5"}, home);
      ASSERT_TRUE(run.spawned());
      EXPECT_EQ(run.wait(20s), 2) << run.err();
      const std::string err = run.err();
      for (std::string said : c.said) {
        for (auto at = said.find("{home}"); at != std::string::npos; at = said.find("{home}"))
          said.replace(at, 6, home.string());
        EXPECT_NE(err.find(said), std::string::npos) << said << "\n" << err;
      }
      EXPECT_EQ(err.find("pinned on first contact"), std::string::npos) << err;
      EXPECT_EQ(err.find("holds for this run only"), std::string::npos) << err;
      EXPECT_LE(occurrences(err, "settings: "), 8u) << err.substr(0, 4000);
    }
    EXPECT_EQ(wall.messagesOfType("hello").size(), hellos);
    EXPECT_TRUE(folderAsItIs(kept) == before);
    fs::remove_all(home);
  }
}

// Another process holds the settings lock: the run waits a few seconds,
// says which lock, and goes on with the pin held for the run only; a stop
// during the wait ends it at once.
TEST(StreamMode, AHeldSettingsLockIsWaitedForBrieflyAndEndsAtAStop) {
  test::TestWall wall(test::TestWall::Options{.tls = true, .freshCertificate = true});
  const fs::path config = freshConfigHome("held-lock");
  const fs::path lock = config / "HalvitDeck" / "source-client" / "config.json.lock";
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto waitFor = [](const Client& run, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (run.err().find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return run.err().find(text) != std::string::npos;
  };
  {
    Client run(wssArgs(wall), config);
    ASSERT_TRUE(run.spawned());
    EXPECT_TRUE(waitFor(run, "settings: waiting for the lock " + lock.string())) << run.err();
    ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << run.err();
    EXPECT_TRUE(waitFor(run, "the lock " + lock.string() + " is held by another process (waited ")) << run.err();
    // Said just after the wait ends, by the thread that waited.
    EXPECT_TRUE(waitFor(run, ") holds for this run only: it could not be kept")) << run.err();
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(10s), 0) << run.err();
  }
  {
    Client run(wssArgs(wall), config);
    ASSERT_TRUE(run.spawned());
    ASSERT_TRUE(waitFor(run, "settings: waiting for the lock " + lock.string())) << run.err();
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(10s), 0) << run.err();
    EXPECT_NE(run.err().find("the wait for the lock " + lock.string() + ", held by another process, was ended by the stop"),
              std::string::npos)
        << run.err();
    EXPECT_EQ(run.err().find("(waited "), std::string::npos) << run.err();
  }
  ::close(held);
  EXPECT_FALSE(fs::exists(lock.parent_path() / "config.json"));
  fs::remove_all(config);
}

TEST(StreamMode, StreamsDisplayZeroToTheWallUntilCtrlC) {
  test::TestWall wall;
  test::WebRtcAnswerer answerer(wall);
  Client client({"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()), "--label",
                 "Lobby Screen", "--fps", "15"});
  ASSERT_TRUE(client.spawned());
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << client.err();
  const auto hello = nlohmann::json::parse(wall.messagesOfType("hello").front());
  EXPECT_EQ(hello["clientLabel"], "Lobby Screen");
  ASSERT_EQ(hello["streams"].size(), 1u);
  EXPECT_EQ(hello["streams"][0]["streamLabel"], "Lobby Screen");
  EXPECT_EQ(hello["streams"][0]["sourceType"], "screen");
  EXPECT_FALSE(hello.contains("token"));

  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor([](const test::ReceivedMedia& m) { return m.connected; }, 30s))
      << client.err();
  // The statistics step tells a protocol-2 wall the display's size and the
  // media path once the media is connected.
  ASSERT_TRUE(wall.waitForMessages("capture_config", 1, 20s)) << client.err();
  const auto config = nlohmann::json::parse(wall.messagesOfType("capture_config").front());
  EXPECT_EQ(config["streamId"], hello["streams"][0]["streamId"]);
  EXPECT_EQ(config["nativeWidth"], 1920);
  EXPECT_EQ(config["nativeHeight"], 1080);
  EXPECT_EQ(config["topWidth"], 1920);
  EXPECT_EQ(config["topHeight"], 1080);
  ASSERT_TRUE(wall.waitForMessages("stream_path", 1, 20s)) << client.err();
  const auto path = nlohmann::json::parse(wall.messagesOfType("stream_path").front());
  EXPECT_EQ(path["streamId"], hello["streams"][0]["streamId"]);
  EXPECT_EQ(path["localCandidateType"], "host");
  ASSERT_TRUE(answerer.waitFor(
      [](const test::ReceivedMedia& m) { return m.connected && m.videoFrames >= 20; }, 30s))
      << "frames " << answerer.media().videoFrames << "\n" << client.err();
  // The web view's module, and the engine it brings, stay out of a mode without a window;
  // so do the media module and FFmpeg's file side while no file is opened, and
  // the HTTPS module and libcurl's TLS libraries while no request is made, and
  // libsecret while no secret is read.
  const std::string maps = testing::readFile("/proc/" + std::to_string(client.pid()) + "/maps");
  ASSERT_NE(maps.find("/libc.so"), std::string::npos) << maps;
  for (const char* library : {"halvit-web-view", "libwebkit2gtk", "libjavascriptcoregtk", "libsoup",
                              "libgst", "libflite", "libicui18n", "halvit-media-io", "libavformat",
                              "libavcodec", "libswscale", "libswresample", "halvit-https", "libcurl",
                              "libgnutls", "libldap", "libssh2", "librtmp", "libnghttp2",
                              "halvit-secret-store", "libsecret"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " mapped by stream";
  const test::ReceivedMedia media = answerer.media();
  // Display 0 is 1920x1080; the encoder may send it scaled (sides rounded to
  // even numbers), never another shape.
  ASSERT_GT(media.width, 0);
  EXPECT_LE(media.width, 1920);
  EXPECT_NEAR(media.width * 1080.0 / media.height, 1920.0, 8.0) << media.width << "x" << media.height;
  EXPECT_GT(answerer.audioPacketsReceived(), 0);

  client.signal(SIGINT);
  client.signal(SIGINT);  // a second Ctrl+C while winding down is absorbed too
  EXPECT_EQ(client.wait(10s), 0) << client.err();
  const std::string out = client.out();
  // The mode's own lines; the transport and the sound capture add theirs between.
  const std::string banner = "Halvit Feedlink Client (headless)\n"
                             "  signal=127.0.0.1:" + std::to_string(wall.port()) +
                             "  output=0  fps=15  cursor=1  audio=1\n";
  EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
  EXPECT_NE(out.find("\nstreaming - Ctrl+C to stop\n", banner.size() - 1), std::string::npos) << out;

  // The start-up lines of the process, in order, in its text log.
  const auto logs = testing::filesWithPrefix(client.logFolder(), "Log_");
  ASSERT_EQ(logs.size(), 1u);
  const std::string text = testing::readFile(logs[0]);
  const auto bannerLine = text.find("[init] halvit-deck-feedlink ");
  const auto os = text.find("[init] os: ");
  const auto capture = text.find("[init] capture: display=");
  const auto session = text.find("[init] session display: ");
  ASSERT_NE(bannerLine, std::string::npos) << text;
  ASSERT_NE(os, std::string::npos);
  ASSERT_NE(capture, std::string::npos);
  ASSERT_NE(session, std::string::npos);
  EXPECT_LT(bannerLine, os);
  EXPECT_LT(os, capture);
  EXPECT_LT(capture, session);
}

// A wall at the IPv6 loopback, given with brackets as README writes it: the
// client gathers candidates on ::1 (not "no networks") and the picture
// reaches the wall.
TEST(StreamMode, AWallAtTheIPv6LoopbackGetsCandidatesAndThePicture) {
  if (!test::ipv6LoopbackAvailable()) GTEST_SKIP() << "this machine has no ::1 on its loopback";
  test::TestWall wall({.ipv6 = true});
  test::WebRtcAnswerer answerer(wall);
  Client client({"stream", "--signal", "[::1]:" + std::to_string(wall.port()), "--no-audio", "--fps", "15"});
  ASSERT_TRUE(client.spawned());
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << client.err();
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor(
      [](const test::ReceivedMedia& m) { return m.connected && m.videoFrames >= 10; }, 60s))
      << "frames " << answerer.media().videoFrames << "\n" << client.err();
  bool onIpv6 = false;
  for (const std::string& m : wall.messagesOfType("ice_candidate")) {
    const auto candidate = nlohmann::json::parse(m).value("candidate", "");
    onIpv6 = onIpv6 || candidate.find(" ::1 ") != std::string::npos;
  }
  EXPECT_TRUE(onIpv6) << "a candidate on ::1";
  client.signal(SIGINT);
  EXPECT_EQ(client.wait(20s), 0) << client.err();
}

// The X server goes away under a running stream: the mode stops the stream
// as Ctrl+C does and ends with the capture's failure code, its log closed
// with "process.stop" (Xlib alone would end the process on the spot).
TEST(StreamMode, ALostXServerEndsTheStreamCleanly) {
  test::TestWall wall;
  test::WebRtcAnswerer answerer(wall);
  testing::PrivateXServer server(640, 480, 24);
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  const std::string ownDisplay = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::setenv("DISPLAY", server.display().c_str(), 1);
  Client client({"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()), "--no-audio"});
  ::setenv("DISPLAY", ownDisplay.c_str(), 1);
  ASSERT_TRUE(client.spawned());
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << client.err();
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));
  ASSERT_TRUE(answerer.waitFor(
      [](const test::ReceivedMedia& m) { return m.connected && m.videoFrames > 0; }, 30s))
      << client.err();

  server.kill();
  EXPECT_EQ(client.wait(10s), 3) << client.err();
  EXPECT_NE(client.err().find("capture ended\n"), std::string::npos) << client.err();
  EXPECT_EQ(eventsOf(client, "process.stop").size(), 1u);
  // The log says it too: a user reading it later learns why the stream stopped.
  std::string logged;
  for (const auto& file : testing::filesWithPrefix(client.logFolder(), "Log_"))
    for (const auto& line : testing::readLines(file))
      if (line.find("capture ended: its display or the X server went away") != std::string::npos) logged = line;
  EXPECT_NE(logged.find(" E [feedlink-client] capture ended"), std::string::npos) << logged;
}

TEST(StreamMode, StallsAndCrashesAreReportedBesideTheLogs) {
  test::TestWall wall;
  Client client({"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()), "--no-audio"});
  ASSERT_TRUE(client.spawned());
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << client.err();
  const auto events = [&](const std::string& kind) { return eventsOf(client, kind); };

  // Held still for longer than the watchdog's threshold: one stall, starved.
  client.signal(SIGSTOP);
  std::this_thread::sleep_for(3500ms);
  client.signal(SIGCONT);
  std::vector<nlohmann::json> stalls;
  for (int i = 0; i < 100 && stalls.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    stalls = events("process.stalled");
  }
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0]["fields"]["cause"], "cpu-starved");
  EXPECT_GE(stalls[0]["fields"]["lostMs"].get<int>(), 2000);
  EXPECT_EQ(stalls[0]["level"], "warn");

  client.signal(SIGSEGV);
  EXPECT_EQ(client.wait(30s), -1);  // died of the signal
  const auto logs = testing::filesWithPrefix(client.logFolder(), "Log_");
  ASSERT_EQ(logs.size(), 1u);
  const std::string text = testing::readFile(logs[0]);
  EXPECT_NE(text.find("[crash] handler installed (dumps -> " + client.logFolder().string() + ")"),
            std::string::npos)
      << text;
  // Sent by another process (this one): no fault address, so no exception
  // code; the sender instead.
  EXPECT_NE(text.find(" F [feedlink-client] [crash] unhandled signal SIGSEGV sent by pid " +
                      std::to_string(::getpid()) + " uid " + std::to_string(::getuid()) +
                      " (thread "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[crash]   #0 "), std::string::npos);
  const auto dumps = testing::filesWithPrefix(client.logFolder(), "halvit-source-client-crash-");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(text.find("[crash] crash dump written: " + dumps[0].string()), std::string::npos);
}

}  // namespace
}  // namespace halvit
