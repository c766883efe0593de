// Ctrl+C at any moment of the "stream" mode's first seconds, as the real
// program, several at once: every run ends with exit 0 and no crash dump.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "ui-host/child_process.h"
#include "wall/stop_storm_walls.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct StopRun {
  std::size_t wall = 0;  // StopStormWalls kind
  bool audio = false;
  std::chrono::milliseconds stopAfter{0};
  int exitCode = 0;
  std::size_t crashDumps = 0;
  std::string err;
};

// Stops at random moments (a fixed seed unless gtest is given one) from 0.2 to 3 s after the start,
// four programs at a time, to walls that keep asking for other picture
// sizes. Freed memory is filled with a pattern, so a task that reaches
// something the stop freed crashes instead of reading what was there. The
// signal is held blocked from the start, so that one arriving while the
// system's loader still maps the program is taken at its first instruction.
TEST(StreamStops, StopsAtRandomMomentsOfTheFirstSecondsEndCleanly) {
  test::StopStormWalls walls;

  constexpr std::size_t kRuns = 30;
  constexpr int kAtOnce = 4;
  std::vector<StopRun> runs(kRuns);
  const auto moments = test::stopMoments(kRuns, ::testing::UnitTest::GetInstance()->random_seed());
  for (std::size_t i = 0; i < kRuns; ++i) {
    runs[i].wall = i % test::StopStormWalls::kKinds;
    runs[i].audio = (i / test::StopStormWalls::kKinds) % 2 == 0;
    runs[i].stopAfter = moments[i];
  }

  // The environment is the parent's while a child starts: one start at a time.
  std::mutex spawning;
  std::atomic<std::size_t> next{0};
  const auto play = [&] {
    for (std::size_t i = next++; i < kRuns; i = next++) {
      StopRun& run = runs[i];
      std::vector<std::string> args = {"stream", "--signal",
                                       "127.0.0.1:" + std::to_string(walls.port(run.wall))};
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

  for (std::size_t i = 0; i < kRuns; ++i) {
    const StopRun& run = runs[i];
    SCOPED_TRACE("run " + std::to_string(i) + ", " + test::StopStormWalls::name(run.wall) +
                 (run.audio ? ", with sound" : "") + ", Ctrl+C after " +
                 std::to_string(run.stopAfter.count()) + " ms");
    const std::string tail = run.err.size() > 4000 ? run.err.substr(run.err.size() - 4000) : run.err;
    EXPECT_EQ(run.exitCode, 0) << "(-1: died of a signal or did not end)\n" << tail;
    EXPECT_EQ(run.crashDumps, 0u) << tail;
  }
}

}  // namespace
}  // namespace halvit
