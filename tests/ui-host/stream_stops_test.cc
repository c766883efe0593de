// Ctrl+C at any moment of the "stream" mode's first seconds, as the real
// program, several at once: every run ends with exit 0 and no crash dump.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "ui-host/child_process.h"
#include "wall/test_wall.h"
#include "wall/webrtc_answerer.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The picture sizes a wall asks for, one after another: each change sets
// the encoder up anew.
const char* const kTargets[] = {
    R"({"type":"set_capture_resolution","targetWidth":1920,"targetHeight":1080,"targetFps":30,"settled":true})",
    R"({"type":"set_capture_resolution","targetWidth":960,"targetHeight":540,"targetFps":15,"settled":true})",
    R"({"type":"set_capture_resolution","targetWidth":1280,"targetHeight":720,"targetFps":30,"settled":false})",
};

struct WallKind {
  const char* name;
  test::WebRtcAnswerer::Options answerer;
};

// A wall whose media connects (the transport's own codec); and two whose
// media never does, so the stop ends a stream that never sent: one takes
// VP9 (its stream is made anew as its content kind changes after the
// answer), one AV1 (the slowest encoder to set up).
const WallKind kWalls[] = {
    {"media connecting", {}},
    {"VP9, media never connected", {.withholdCandidates = true, .videoCodecs = {"VP9"}}},
    {"AV1, media never connected", {.withholdCandidates = true, .videoCodecs = {"AV1"}}},
};

struct Wall {
  explicit Wall(const test::WebRtcAnswerer::Options& options) : answerer(wall, options) {}
  test::TestWall wall;
  test::WebRtcAnswerer answerer;
};

struct StopRun {
  std::size_t wall = 0;
  bool audio = false;
  std::chrono::milliseconds stopAfter{0};
  int exitCode = 0;
  std::size_t crashDumps = 0;
  std::string err;
};

// Stops at random moments (a fixed seed) from 0.2 to 3 s after the start,
// four programs at a time, while each wall asks for another picture size
// four times a second. Freed memory is filled with a pattern, so a task
// that reaches something the stop freed crashes instead of reading what
// was there. The signal is held blocked from the start, so that one
// arriving while the system's loader still maps the program is taken at
// its first instruction.
TEST(StreamStops, StopsAtRandomMomentsOfTheFirstSecondsEndCleanly) {
  std::vector<std::unique_ptr<Wall>> walls;
  for (const WallKind& kind : kWalls) walls.push_back(std::make_unique<Wall>(kind.answerer));

  // Each wall asks every client that said hello for an offer, once, and
  // then for the next picture size every turn.
  std::atomic<bool> done{false};
  std::thread asker([&] {
    std::set<std::pair<std::size_t, int>> asked;
    for (std::size_t turn = 0; !done.load(); ++turn) {
      for (std::size_t w = 0; w < walls.size(); ++w) {
        test::TestWall& wall = walls[w]->wall;
        for (const test::WallConnection& c : wall.connections()) {
          if (c.closedAt) continue;
          const bool hello = std::any_of(c.messages.begin(), c.messages.end(), [](const std::string& m) {
            const auto message = nlohmann::json::parse(m, nullptr, false);
            return message.is_object() && message.value("type", "") == "hello";
          });
          if (!hello) continue;
          if (asked.insert({w, c.index}).second) wall.sendTo(c.index, R"({"type":"request_reoffer"})");
          wall.sendTo(c.index, kTargets[(turn + c.index) % std::size(kTargets)]);
        }
      }
      std::this_thread::sleep_for(250ms);
    }
  });

  constexpr std::size_t kRuns = 30;
  constexpr int kAtOnce = 4;
  std::vector<StopRun> runs(kRuns);
  std::mt19937 random(76);
  std::uniform_int_distribution<int> moment(200, 3000);
  for (std::size_t i = 0; i < kRuns; ++i) {
    runs[i].wall = i % std::size(kWalls);
    runs[i].audio = (i / std::size(kWalls)) % 2 == 0;
    runs[i].stopAfter = std::chrono::milliseconds(moment(random));
  }

  // The environment is the parent's while a child starts: one start at a time.
  std::mutex spawning;
  std::atomic<std::size_t> next{0};
  const auto play = [&] {
    for (std::size_t i = next++; i < kRuns; i = next++) {
      StopRun& run = runs[i];
      std::vector<std::string> args = {"stream", "--signal",
                                       "127.0.0.1:" + std::to_string(walls[run.wall]->wall.port())};
      if (!run.audio) args.push_back("--no-audio");
      testing::ChildProcess::Options options{.beforeSpawn = [](const fs::path& dir) {
        ::setenv("HALVIT_DECK_LOG_DIR", (dir / "logs").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("MALLOC_PERTURB_", "165", 1);
      }};
      options.blockedSignals = {SIGINT};
      std::unique_lock<std::mutex> lock(spawning);
      testing::ChildProcess client(HALVIT_CLIENT_EXE, args, "stream-stop-" + std::to_string(i), options);
      const auto started = std::chrono::steady_clock::now();
      ::unsetenv("MALLOC_PERTURB_");
      lock.unlock();
      if (!client.spawned()) {
        run.exitCode = -2;
        continue;
      }
      std::this_thread::sleep_until(started + run.stopAfter);
      client.signal(SIGINT);
      // A stop while the encoder is busy waits for it: seconds on a busy
      // machine, never minutes.
      run.exitCode = client.wait(120s);
      run.crashDumps =
          testing::filesWithPrefix(client.dir() / "logs" / "feedlink-client", "halvit-source-client-crash-")
              .size();
      if (run.exitCode != 0 || run.crashDumps > 0) run.err = client.err();
    }
  };
  std::vector<std::thread> players;
  for (int i = 0; i < kAtOnce; ++i) players.emplace_back(play);
  for (auto& player : players) player.join();
  done = true;
  asker.join();

  for (std::size_t i = 0; i < kRuns; ++i) {
    const StopRun& run = runs[i];
    SCOPED_TRACE("run " + std::to_string(i) + ", " + kWalls[run.wall].name +
                 (run.audio ? ", with sound" : "") + ", Ctrl+C after " +
                 std::to_string(run.stopAfter.count()) + " ms");
    const std::string tail = run.err.size() > 4000 ? run.err.substr(run.err.size() - 4000) : run.err;
    EXPECT_EQ(run.exitCode, 0) << "(-1: died of a signal or did not end)\n" << tail;
    EXPECT_EQ(run.crashDumps, 0u) << tail;
  }
}

}  // namespace
}  // namespace halvit
