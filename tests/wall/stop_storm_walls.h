#pragma once
// Walls for stopping streams at random moments of their first seconds: one
// whose media connects, and two whose media never does (so a stop ends a
// stream that never sent), one taking VP9 (its stream is made anew as its
// content kind changes after the answer) and one AV1 (the slowest encoder
// to set up). Each asks every client that says hello for an offer, then
// for another picture size four times a second, each change setting the
// encoder up anew: a stop often comes while it is being set up.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "wall/test_wall.h"
#include "wall/webrtc_answerer.h"

namespace halvit::test {

// `count` moments from 0.2 to 3 s after a start, drawn from `seed`; a
// seed of 0 draws a fixed set. A stop-storm run given another seed (gtest's
// --gtest_shuffle --gtest_random_seed=N) stops at other moments.
std::vector<std::chrono::milliseconds> stopMoments(std::size_t count, unsigned seed);

class StopStormWalls {
 public:
  static constexpr std::size_t kKinds = 3;

  StopStormWalls();
  ~StopStormWalls();
  StopStormWalls(const StopStormWalls&) = delete;
  StopStormWalls& operator=(const StopStormWalls&) = delete;

  int port(std::size_t kind) const { return walls_[kind]->wall.port(); }
  static const char* name(std::size_t kind);

 private:
  struct Wall {
    explicit Wall(const WebRtcAnswerer::Options& options) : answerer(wall, options) {}
    TestWall wall;
    WebRtcAnswerer answerer;
  };
  std::vector<std::unique_ptr<Wall>> walls_;
  std::atomic<bool> done_{false};
  std::thread asker_;
};

}  // namespace halvit::test
