/*
 * Keeps a set of test walls busy so that a source can be stopped at varied moments while it is
 * connecting or being asked to change its capture size. One thread serves all the walls: each
 * round it answers new hellos, then sends every live connection a resolution target. The walls are
 * built before that thread starts and it is joined before they are destroyed, so it needs no lock
 * on the list.
 */
#include "wall/stop_storm_walls.h"

#include <chrono>
#include <iterator>
#include <random>

namespace halvit::test {

namespace {

using namespace std::chrono_literals;

const char* const kTargets[] = {
    R"({"type":"set_capture_resolution","targetWidth":1920,"targetHeight":1080,"targetFps":30,"settled":true})",
    R"({"type":"set_capture_resolution","targetWidth":960,"targetHeight":540,"targetFps":15,"settled":true})",
    R"({"type":"set_capture_resolution","targetWidth":1280,"targetHeight":720,"targetFps":30,"settled":false})",
};

// Kind 0 keeps the default answerer; the others withhold their candidates, so media cannot
// connect.
WebRtcAnswerer::Options answererOf(std::size_t kind) {
  WebRtcAnswerer::Options options;
  if (kind == 0) return options;
  options.withholdCandidates = true;
  options.videoCodecs = {kind == 1 ? "VP9" : "AV1"};
  return options;
}

}  // namespace

// Both bounds are included. The same seed repeats the same moments, and 0 stands for 76.
std::vector<std::chrono::milliseconds> stopMoments(std::size_t count, unsigned seed) {
  std::mt19937 random(seed != 0 ? seed : 76);
  std::uniform_int_distribution<int> moment(200, 3000);
  std::vector<std::chrono::milliseconds> moments;
  for (std::size_t i = 0; i < count; ++i) moments.emplace_back(moment(random));
  return moments;
}

// The index is not checked: kind must be below kKinds.
const char* StopStormWalls::name(std::size_t kind) {
  static const char* const kNames[kKinds] = {"media connecting", "VP9, media never connected",
                                             "AV1, media never connected"};
  return kNames[kind];
}

StopStormWalls::StopStormWalls() {
  for (std::size_t kind = 0; kind < kKinds; ++kind)
    walls_.push_back(std::make_unique<Wall>(answererOf(kind)));
  asker_ = std::thread([this] {
    std::vector<HelloAnswers> hellos;
    for (auto& wall : walls_) hellos.emplace_back(wall->wall);
    for (std::size_t turn = 0; !done_.load(); ++turn) {
      for (std::size_t kind = 0; kind < kKinds; ++kind) {
        hellos[kind].answer();
        // Adding the turn moves each connection to another target every round: connection 2 gets
        // target 2 in turn 0 and target 0 in turn 1.
        for (const int connection : hellos[kind].answeredLive())
          walls_[kind]->wall.sendTo(connection, kTargets[(turn + connection) % std::size(kTargets)]);
      }
      std::this_thread::sleep_for(250ms);
    }
  });
}

// The join can wait out a 250 ms sleep.
StopStormWalls::~StopStormWalls() {
  done_ = true;
  asker_.join();
}

}  // namespace halvit::test
