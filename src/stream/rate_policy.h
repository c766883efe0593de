#pragma once
// How many bits and frames per second the one video sender may use: the
// target from the capture size and rate (or from a passthrough file's own
// bitrate), the floor that keeps the congestion controller from collapsing
// on a direct LAN path, the frame-rate cap, the sender's resolution divisor,
// and the two link watches. Pure rules; the transport gathers the inputs and
// applies the results.
#include <atomic>
#include <cstdint>
#include <string>

namespace halvit {

inline constexpr int kMbps = 1000000;

struct RateInputs {
  bool passthrough = false;
  int passthroughBitrateBps = 0;
  int userMaxBitrateBps = 0;
  int userMaxFps = 0;
  int lastFrameWidth = 0;
  int lastFrameHeight = 0;
  int captureTargetWidth = 0;
  int captureTargetHeight = 0;
  int captureTargetFps = 0;
  int acceptedFps = 0;
  bool linkFallback = false;
  bool pathDirect = false;  // the selected ICE pair is host to host
  // The direct path carried the target and has not lost or queued what it
  // was sent since (LanFloorWatch): only such a path takes the live floor.
  bool pathCarriesTarget = false;
};

int targetBitrateBps(const RateInputs& in);
int bitrateFloorBps(const RateInputs& in);
// The congestion controller's first estimate for a new peer connection.
int startBitrateBps(int targetBps);
// 0 = uncapped.
int fpsCapFor(bool passthrough, int userMaxFps, int captureTargetFps, int linkFpsCap);

struct ScaleInputs {
  bool passthrough = false;
  bool settled = false;      // the wall's target is settled: the source scales itself
  bool hasSource = false;    // a video source exists
  int sourceWidth = 0;       // its current output size
  int sourceHeight = 0;
  int lastFrameWidth = 0;
  int lastFrameHeight = 0;
  int minWidth = 0;          // the source's minimum output size (0 = none)
  int minHeight = 0;
};
double scaleDownFor(const ScaleInputs& in, int targetHeight);

// Whether the tick's refresh may leave the sender alone: the scale did not
// move, no floor was taken or given up, and the target and the floor stay
// within 20% of the ones applied. Each refresh resets the congestion
// controller's bounds, and one whose ceiling rises above its estimate makes
// it probe, so a frame rate measured a frame higher or lower changes nothing.
bool capsStillFit(bool scaleChanged, int floorBps, int appliedFloorBps, int targetBps,
                  int appliedTargetBps);

// Frame-rate ladder of a link-limited live encode: when the encoder spends
// its whole target the cap steps down a rung after 3 ticks; with room to
// spare it steps back up after 8. The tick's thread alone calls `observe`;
// `cap` is read from any thread.
class LinkLimitWatch {
 public:
  struct Change {
    bool changed = false;
    int cap = 0;  // the new cap, 0 = full rate
  };
  Change observe(int liveTicks, std::uint64_t sendBps, std::uint64_t targetBps, int capturedFps);
  void resetStreak() { streak_ = 0; }
  int cap() const { return cap_.load(); }

 private:
  std::atomic<int> cap_{0};
  int candidate_ = 0;
  int streak_ = 0;
};

// A passthrough file the link cannot carry: a tick is bad when the wall
// asked for a keyframe while packets were lost or NACKed; 6 bad ticks among
// the last 15 fire once per transport.
class PassthroughLinkWatch {
 public:
  // The number of bad ticks in the window when this tick fires, else 0.
  int observe(int liveTicks, std::uint64_t keyframeRequestDelta, bool lossOrNack);
  void resetHistory() { history_ = 0; }
  bool fired() const { return fired_; }
  unsigned history() const { return history_; }

 private:
  unsigned history_ = 0;
  bool fired_ = false;
};

// A collapse of the congestion controller's estimate that the picture caused,
// not the path. Over a still screen the controller has seen only the still
// screen's few hundred kbit/s delivered; the first frames of motion, queued
// on a link narrower than its estimate, cut it to a share of that. The
// picture keeps its full size (the library adapts nothing of its own), so
// each frame then outweighs what the estimate lets through, the library's
// frame dropper lets about one a second pass, and the estimate, which may
// not outgrow half again what is delivered, takes a minute to climb back:
// the wall freezes. The library probes back after such a drop only at some
// moments, and often does not. So when the estimate has stayed under a
// quarter of its highest of the five ticks before for two ticks, with under
// a twentieth of the packets lost, it is seeded once to 0.85 of that
// highest: the controller then measures the path again with the real
// stream and backs off from what it finds. At most once in 30 ticks. The
// tick's thread alone calls it.
class EstimateDropWatch {
 public:
  struct Seed {
    int seedBps = 0;  // 0 = leave the estimate alone
    int fromBps = 0;  // the estimate before the drop
  };
  // One statistics tick: the controller's estimate (0 or less when unknown)
  // and the wall's last reported loss (0..1, negative when unknown).
  Seed observe(int estimateBps, double fractionLost);
  // A new peer connection: a new controller.
  void reset();

 private:
  static constexpr int kWindow = 5;
  int recent_[kWindow] = {};
  int filled_ = 0;
  int next_ = 0;
  int lowTicks_ = 0;
  int ticksSinceSeed_ = 1000;
};

// Whether a direct path takes the LAN floor. The floor holds a live sender at
// its target so that the congestion controller cannot fall back on a link
// with room to spare; on a link narrower than the target (Wi-Fi) it would
// only fill the link's queue and lose more, every frame waiting behind the
// losses. So the floor is earned once the controller's own estimate reached
// the target (the path carried it) and lost for good once the wall reports a
// twentieth of the packets lost or a round trip of 150 ms or more, earned or
// not. The tick's thread observes; any thread reads.
class LanFloorWatch {
 public:
  enum class Change { none, earned, lost };
  // One statistics tick: the controller's estimate and the target, the
  // wall's last reported loss (0..1, negative when unknown) and round trip
  // (ms, negative when unknown).
  Change observe(int estimateBps, int targetBps, double fractionLost, int roundTripMs);
  bool holds() const { return earned_.load() && !lost_.load(); }
  // A new peer connection: a new path.
  void reset();

 private:
  std::atomic<bool> earned_{false};
  std::atomic<bool> lost_{false};
};

// The log text of a change of the LAN floor.
std::string lanFloorText(LanFloorWatch::Change change, int estimateBps, double fractionLost,
                         int roundTripMs);

// The "link-limited: ..." log text of a ladder change.
std::string linkLimitedText(std::uint64_t sendBps, std::uint64_t targetBps, int cap);

}  // namespace halvit
