#include "stream/rate_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvit {
namespace {

RateInputs live(int w, int h, int acceptedFps = 0) {
  RateInputs in;
  in.lastFrameWidth = w;
  in.lastFrameHeight = h;
  in.acceptedFps = acceptedFps;
  return in;
}

TEST(RatePolicy, LiveTargets) {
  struct Case {
    const char* name;
    RateInputs in;
    int target;
  };
  RateInputs capped = live(3840, 2160, 60);
  capped.userMaxBitrateBps = 8000000;
  RateInputs wall = live(1920, 1080, 30);
  wall.captureTargetWidth = 1280;
  wall.captureTargetHeight = 720;
  wall.captureTargetFps = 15;
  RateInputs fpsCaps = live(1280, 720, 60);
  fpsCaps.userMaxFps = 24;
  fpsCaps.captureTargetFps = 50;
  RateInputs onlyWall;
  onlyWall.captureTargetWidth = 1280;
  onlyWall.captureTargetHeight = 720;
  RateInputs halfWall = live(0, 0);
  halfWall.captureTargetWidth = 1280;
  const Case cases[] = {
      {"720p raised to 30 fps", live(1280, 720, 25), 4147200},
      {"2160p60 clamped", live(3840, 2160, 60), 60000000},
      {"180p floor", live(320, 180, 30), 2000000},
      {"nothing known: 1080p30", live(0, 0), 9331200},
      {"user cap exact", capped, 8000000},
      {"wall target and fps", wall, 2073600},
      {"smaller fps cap", fpsCaps, 3317760},
      {"wall size alone", onlyWall, 4147200},
      {"half a wall size", halfWall, 9331200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(targetBitrateBps(c.in), c.target);
  }
}

TEST(RatePolicy, PassthroughTargetsAndFloors) {
  struct Case {
    int fileBps, target, floor;
  };
  // The floor carries the file with its packet headers and the sound: the
  // congestion controller counts both and paces at its estimate.
  const Case cases[] = {{3000000, 6000000, 3428000},
                        {9672000, 19344000, 10767200},
                        {0, 20000000, 0},
                        {-5, 20000000, 0},
                        {80000000, 140000000, 88128000},
                        {130000000, 140000000, 140000000},
                        {2147483647, 140000000, 140000000},
                        {1000000, 4000000, 1228000}};
  for (const auto& c : cases) {
    RateInputs in = live(1920, 1080, 30);
    in.passthrough = true;
    in.passthroughBitrateBps = c.fileBps;
    in.userMaxBitrateBps = 8000000;  // ignored for a file
    in.pathDirect = true;
    EXPECT_EQ(targetBitrateBps(in), c.target) << c.fileBps;
    EXPECT_EQ(bitrateFloorBps(in), c.floor) << c.fileBps;
  }
}

TEST(RatePolicy, LiveFloorOnlyOnADirectPathThatCarriesTheTargetWithoutFallback) {
  struct Case {
    bool direct, carries, fallback;
    int floor;
  };
  const Case cases[] = {{false, false, false, 0}, {true, false, false, 0},
                        {false, true, false, 0},  {true, true, false, 4147200},
                        {true, true, true, 0}};
  for (const Case& c : cases) {
    RateInputs in = live(1280, 720, 30);
    in.pathDirect = c.direct;
    in.pathCarriesTarget = c.carries;
    in.linkFallback = c.fallback;
    EXPECT_EQ(bitrateFloorBps(in), c.floor)
        << "direct " << c.direct << " carries " << c.carries << " fallback " << c.fallback;
  }
}

// The LAN floor holds a sender at its target whatever the congestion
// controller estimates. On a link narrower than the target (a wall on
// Wi-Fi) that fills the link's queue: packets are lost, retransmitted and
// lost again, and the wall's picture stands still for seconds. The floor is
// taken only by a path that carried the target and is given up for good
// once the wall reports losses or a queue.
TEST(LanFloorWatch, TakenWhenThePathCarriedTheTargetGivenUpOnLossOrQueue) {
  constexpr int kTarget = 9331200;
  struct Tick {
    int estimate;
    double lost;
    int roundTrip;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
    bool holds;
    int earned, lost;  // the changes reported
  };
  const Tick start{2332000, -1, -1}, quiet{9400000, 0.0, 2}, full{kTarget, 0.0, 3};
  const Case cases[] = {
      {"nothing reported", {start, start}, false, 0, 0},
      {"the estimate stays below the target", {start, {6000000, 0.0, 4}, {8000000, 0.01, 5}},
       false, 0, 0},
      {"the estimate reaches the target", {start, full}, true, 1, 0},
      {"above it, and stays", {start, quiet, quiet, {7000000, 0.02, 20}}, true, 1, 0},
      {"a narrow link: loss before the target", {start, {5800000, 0.3, 40}, quiet}, false, 0, 0},
      {"a narrow link: loss after it", {start, quiet, {9400000, 0.35, 60}, quiet}, false, 1, 1},
      {"a deep queue", {start, quiet, {9400000, 0.0, 400}, quiet}, false, 1, 1},
      {"just under both bounds", {start, quiet, {9400000, 0.049, 149}}, true, 1, 0},
      {"at the loss bound", {start, quiet, {9400000, 0.05, 10}}, false, 1, 1},
      {"at the round trip bound", {start, quiet, {9400000, 0.0, 150}}, false, 1, 1},
      {"no target known", {{9400000, 0.0, 2}}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LanFloorWatch watch;
    int earned = 0, lost = 0;
    for (const Tick& t : c.ticks) {
      const int target = std::string(c.name) == "no target known" ? 0 : kTarget;
      const auto change = watch.observe(t.estimate, target, t.lost, t.roundTrip);
      earned += change == LanFloorWatch::Change::earned;
      lost += change == LanFloorWatch::Change::lost;
    }
    EXPECT_EQ(watch.holds(), c.holds);
    EXPECT_EQ(earned, c.earned);
    EXPECT_EQ(lost, c.lost);
    // A new path starts over.
    watch.reset();
    EXPECT_FALSE(watch.holds());
    EXPECT_EQ(watch.observe(kTarget, kTarget, 0.0, 1), LanFloorWatch::Change::earned);
  }
}

// Motion after a still screen on a link narrower than the estimate: the
// estimate falls to a share of the still screen's rate, the full-size
// frames then pass at about one a second, and it climbs back over a minute.
// The watch seeds it back once, and only for such a collapse: not for a
// decline the loss explains, not for one the library mends itself, not more
// than once in 30 ticks, and never on a history a new connection replaced.
TEST(EstimateDropWatch, SeedsACollapseBackOnceAndLeavesEverythingElse) {
  struct Tick {
    int kbps;
    double lost = 0.0;
    bool reset = false;  // a new peer connection before this tick
  };
  struct Seeded {
    int tick, kbps, fromKbps;
    bool operator==(const Seeded&) const = default;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
    std::vector<Seeded> seeds;
  };
  const Tick still{4400}, low{150}, gone{0};
  auto repeat = [](std::vector<Tick> ticks, const Tick& t, int n) {
    ticks.insert(ticks.end(), static_cast<std::size_t>(n), t);
    return ticks;
  };
  const std::vector<Tick> quiet = repeat({}, still, 5);
  auto then = [](std::vector<Tick> a, const std::vector<Tick>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"motion after a still screen", then(quiet, {{2000}, {119}, {149}, {160}}), {{7, 3740, 4400}}},
      {"one low tick: the library probed back", then(quiet, {low, {4000}, {4100}}), {}},
      {"the wall reports loss", then(quiet, {{150, 0.1}, {150, 0.2}, {150, 0.06}}), {}},
      {"just under the loss bound", then(quiet, {{150, 0.01}, {150, 0.049}}), {{6, 3740, 4400}}},
      {"loss not reported yet", then(quiet, {{150, -1.0}, {150, -1.0}}), {{6, 3740, 4400}}},
      {"a fall to a third", then(quiet, {{1500}, {1500}, {1500}}), {}},
      {"just under a quarter", then(quiet, {{1099}, {1099}}), {{6, 3740, 4400}}},
      {"unknown estimates are no fall", then(quiet, {gone, gone, gone, still}), {}},
      {"a start that climbs", {{2332}, {5000}, {5000}, {6000}, {6000}, {6000}}, {}},
      {"a second collapse within 30 ticks",
       then(then(then(quiet, {low, low}), repeat({}, {3740}, 10)), {low, low, low}),
       {{6, 3740, 4400}}},
      {"a second collapse after 30 ticks",
       then(then(then(quiet, {low, low}), repeat({}, {3740}, 30)), {low, low}),
       {{6, 3740, 4400}, {38, 3179, 3740}}},
      {"a new connection forgets the old estimate", then(quiet, {{150, 0.0, true}, low, low}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EstimateDropWatch watch;
    std::vector<Seeded> seeds;
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      const Tick& t = c.ticks[i];
      if (t.reset) watch.reset();
      const auto seed = watch.observe(t.kbps * 1000, t.lost);
      if (seed.seedBps > 0)
        seeds.push_back({static_cast<int>(i), seed.seedBps / 1000, seed.fromBps / 1000});
    }
    EXPECT_EQ(seeds.size(), c.seeds.size());
    for (std::size_t i = 0; i < std::min(seeds.size(), c.seeds.size()); ++i) {
      EXPECT_EQ(seeds[i].tick, c.seeds[i].tick) << i;
      EXPECT_EQ(seeds[i].kbps, c.seeds[i].kbps) << i;
      EXPECT_EQ(seeds[i].fromKbps, c.seeds[i].fromKbps) << i;
    }
  }
}

TEST(RatePolicy, StartEstimateAndFpsCap) {
  EXPECT_EQ(startBitrateBps(4147200), 1036800);
  EXPECT_EQ(startBitrateBps(60000000), 4000000);
  EXPECT_EQ(fpsCapFor(true, 20, 20, 10), 0);
  EXPECT_EQ(fpsCapFor(false, 0, 0, 0), 0);
  EXPECT_EQ(fpsCapFor(false, 24, 0, 0), 24);
  EXPECT_EQ(fpsCapFor(false, 24, 15, 0), 15);
  EXPECT_EQ(fpsCapFor(false, 24, 15, 20), 15);
  EXPECT_EQ(fpsCapFor(false, 24, 15, 10), 10);
  EXPECT_EQ(fpsCapFor(false, 0, 0, 25), 25);
}

TEST(RatePolicy, ScaleDown) {
  ScaleInputs in;
  in.hasSource = true;
  in.sourceWidth = 1920;
  in.sourceHeight = 1080;
  EXPECT_DOUBLE_EQ(scaleDownFor(in, 540), 2.0);  // moving wall target
  EXPECT_DOUBLE_EQ(scaleDownFor(in, 1080), 1.0);
  EXPECT_DOUBLE_EQ(scaleDownFor(in, 0), 1.0);
  in.minWidth = 160;
  in.minHeight = 64;
  EXPECT_DOUBLE_EQ(scaleDownFor(in, 10), 12.0);  // 1920 / 160: never below the minimum width
  in.minWidth = 0;
  EXPECT_DOUBLE_EQ(scaleDownFor(in, 10), 1080.0 / 64);  // nor the minimum height
  in.minWidth = 160;
  ScaleInputs settled = in;
  settled.settled = true;
  EXPECT_DOUBLE_EQ(scaleDownFor(settled, 540), 1.0);
  ScaleInputs file = in;
  file.passthrough = true;
  EXPECT_DOUBLE_EQ(scaleDownFor(file, 540), 1.0);
  ScaleInputs noSource;
  noSource.lastFrameWidth = 1280;
  noSource.lastFrameHeight = 720;
  EXPECT_DOUBLE_EQ(scaleDownFor(noSource, 360), 2.0);
  ScaleInputs fresh = in;  // no output yet: the last pushed frame decides
  fresh.sourceWidth = fresh.sourceHeight = 0;
  fresh.minWidth = fresh.minHeight = 0;
  fresh.lastFrameWidth = 1280;
  fresh.lastFrameHeight = 720;
  EXPECT_DOUBLE_EQ(scaleDownFor(fresh, 360), 2.0);
}

TEST(RatePolicy, RefreshBand) {
  EXPECT_TRUE(capsStillFit(false, 0, 0, 4147200, 4000000));
  EXPECT_TRUE(capsStillFit(false, 0, 0, 4800000, 4000000));   // +20% included
  EXPECT_TRUE(capsStillFit(false, 0, 0, 3200000, 4000000));   // -20% included
  EXPECT_FALSE(capsStillFit(false, 0, 0, 4800001, 4000000));
  EXPECT_FALSE(capsStillFit(false, 0, 0, 3199999, 4000000));
  EXPECT_FALSE(capsStillFit(true, 0, 0, 4000000, 4000000));
  EXPECT_FALSE(capsStillFit(false, 100, 0, 4000000, 4000000));
  EXPECT_FALSE(capsStillFit(false, 0, 0, 4000000, 0));
}

// The transport's tick, driven: each tick's measured frame rate gives the
// target and, on a direct path that earned it, the floor; the sender is
// reconfigured only when the caps no longer fit. A rate that wobbles by a
// frame a second must not reconfigure it (each time the congestion
// controller's bounds are reset and, when the ceiling rises above its
// estimate, it probes), whether or not the floor holds; taking or giving up
// the floor, or a real change of rate, must.
TEST(RatePolicy, AWobblingFrameRateLeavesTheSenderAlone) {
  struct Tick {
    int acceptedFps;
    bool floorHolds;
    int height = 1080;  // 16:9
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
    int applies;  // the first tick applies; then one per real change
  };
  auto wobble = [](bool floor, int n) {
    std::vector<Tick> ticks;
    for (int i = 0; i < n; ++i) ticks.push_back({i % 3 == 0 ? 31 : (i % 3 == 1 ? 30 : 29), floor});
    return ticks;
  };
  auto joined = [](std::vector<Tick> a, const std::vector<Tick>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"no floor, 29-31 fps", wobble(false, 30), 1},
      {"the floor held, 29-31 fps", wobble(true, 30), 1},
      {"the floor earned mid-way", joined(wobble(false, 10), wobble(true, 20)), 2},
      {"the floor earned, then lost",
       joined(joined(wobble(false, 5), wobble(true, 10)), wobble(false, 10)), 3},
      {"the floor held, the picture shrinks",
       joined(wobble(true, 10), {{30, true, 720}, {31, true, 720}, {29, true, 720}}), 2},
      {"the floor held, the rate doubles", joined(wobble(true, 10), {{60, true}, {60, true}, {59, true}}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int appliedTarget = 0, appliedFloor = 0, applies = 0;
    for (const Tick& t : c.ticks) {
      RateInputs in = live(t.height * 16 / 9, t.height, t.acceptedFps);
      in.pathDirect = true;
      in.pathCarriesTarget = t.floorHolds;
      const int target = targetBitrateBps(in);
      const int floor = bitrateFloorBps(in);
      if (capsStillFit(false, floor, appliedFloor, target, appliedTarget)) continue;
      appliedTarget = target;
      appliedFloor = floor;
      ++applies;
    }
    EXPECT_EQ(applies, c.applies);
  }
}

TEST(LinkLimitWatch, StepsDownAfterThreeAndUpAfterEight) {
  LinkLimitWatch watch;
  const std::uint64_t target = 4000000;
  const std::uint64_t spent = target * 95 / 100;
  // Not before eleven live ticks.
  EXPECT_FALSE(watch.observe(10, spent, target, 30).changed);
  EXPECT_FALSE(watch.observe(11, spent, target, 30).changed);
  EXPECT_FALSE(watch.observe(12, spent, target, 30).changed);
  auto c = watch.observe(13, spent, target, 30);
  EXPECT_TRUE(c.changed);
  EXPECT_EQ(c.cap, 25);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(watch.observe(20, spent, target, 30).changed);
  c = watch.observe(20, spent, target, 30);
  EXPECT_TRUE(c.changed);
  EXPECT_EQ(watch.cap(), 20);
  // Between 60% and 90%: nothing, and the streak starts over.
  watch.observe(20, spent, target, 30);
  watch.observe(20, spent, target, 30);
  EXPECT_FALSE(watch.observe(20, target * 70 / 100, target, 30).changed);
  EXPECT_FALSE(watch.observe(20, spent, target, 30).changed);
  watch.observe(20, target * 70 / 100, target, 30);
  // Room to spare: up one rung after eight ticks.
  const std::uint64_t idle = target / 2;
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(watch.observe(30, idle, target, 30).changed);
  c = watch.observe(30, idle, target, 30);
  EXPECT_TRUE(c.changed);
  EXPECT_EQ(c.cap, 25);
  // From 25 with a 30 fps capture the next rung (30) is full rate.
  for (int i = 0; i < 7; ++i) watch.observe(30, idle, target, 30);
  c = watch.observe(30, idle, target, 30);
  EXPECT_TRUE(c.changed);
  EXPECT_EQ(c.cap, 0);
  // Uncapped with room to spare: nothing to lift.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(watch.observe(30, idle, target, 30).changed);
}

TEST(LinkLimitWatch, BottomRungAndMissingRates) {
  LinkLimitWatch watch;
  for (int i = 0; i < 3; ++i) watch.observe(20, 100, 100, 12);
  EXPECT_EQ(watch.cap(), 10);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(watch.observe(20, 100, 100, 12).changed);
  EXPECT_EQ(watch.cap(), 10);
  LinkLimitWatch idle;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(idle.observe(20, 0, 100, 30).changed);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(idle.observe(20, 100, 100, 0).changed);
}

TEST(PassthroughLinkWatch, SixBadTicksOfFifteenFireOnce) {
  PassthroughLinkWatch watch;
  // Warm-up ticks never count.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(watch.observe(i + 1, 1, true), 0);
  // A keyframe request without loss, or loss without a request, is not bad.
  EXPECT_EQ(watch.observe(11, 1, false), 0);
  EXPECT_EQ(watch.observe(12, 0, true), 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(watch.observe(20, 2, true), 0);
    EXPECT_EQ(watch.observe(20, 0, false), 0);
  }
  EXPECT_EQ(watch.observe(20, 1, true), 6);
  EXPECT_TRUE(watch.fired());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(watch.observe(20, 1, true), 0);
}

TEST(PassthroughLinkWatch, OldBadTicksLeaveTheWindow) {
  PassthroughLinkWatch watch;
  for (int i = 0; i < 5; ++i) watch.observe(20, 1, true);
  for (int i = 0; i < 10; ++i) watch.observe(20, 0, false);
  // The first bad tick is now 15 ticks old and drops out with this one.
  EXPECT_EQ(watch.observe(20, 1, true), 0);
  EXPECT_EQ(watch.history() & 0x7FFF, watch.history());
}

}  // namespace
}  // namespace halvit
