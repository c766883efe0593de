#pragma once
// How many cores a software encoder codes on.
//
// One, while it codes each frame in good time: threads that split a frame
// into tiles and hand rows between them cost a quarter more CPU a frame than
// one thread, and one thread codes a screen frame up to 1920x1200 in a few
// milliseconds. A picture that moves everywhere (a shared video or game)
// takes one core most of each frame interval or more (a 1080p frame: VP9
// some 23 ms, AV1 some 47 ms, against 33 ms between frames at 30 a second):
// frames are then given up and each one shown waits for the one before it.
// The encoder then gets the cores the library offers, until its frames have
// been cheap again for a while. Larger pictures always get them.
//
// The cores change in place between two frames (CoreSwitch): the encoder
// keeps its state and references, so a change costs no keyframe and the
// wall sees no freeze. Frames are weighed by the CPU time they take, never
// the wall time: a loaded machine stretches every frame's wall time without
// making it dearer, and would move a still screen to cores it never gives
// back.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace webrtc {
class VideoEncoder;
}

namespace halvit {

// Whether one core codes a picture of this size in good time when it is a
// screen (up to 1920x1200).
bool oneCoreKeepsUp(int width, int height);

// Narrows a started encoder to one core, or widens it again to the cores it
// was started on, between two frames, without releasing it.
class CoreSwitch {
 public:
  virtual ~CoreSwitch() = default;
  // From the next frame on; given before the encoder starts, from its first
  // frame (always taken then). False when the encoder refuses the change:
  // it then codes on as it did.
  virtual bool codeOnOneCore(bool one) = 0;
};

// An encoder and its switch (null when it has none, and then it codes on
// the cores it is started on); the switch lives as long as the encoder.
struct SwitchableEncoder {
  std::unique_ptr<webrtc::VideoEncoder> encoder;
  CoreSwitch* cores = nullptr;
};

class CoreBudget {
 public:
  // Frames weighed before moving to more cores (half a second at 30 a
  // second), and back to one (five seconds).
  static constexpr std::size_t kFramesBeforeMore = 15;
  static constexpr std::size_t kFramesBeforeOne = 150;
  // Frames not weighed after a start or a keyframe the library asks for: a
  // keyframe and the frames that sharpen the whole picture after it take
  // one core long even on a still screen (a second of AV1's), and would
  // move it to cores it then does not need.
  static constexpr std::size_t kFramesSettling = 30;
  // More cores when one core's median frame of the last kFramesBeforeMore
  // takes over this share of the frame interval (known once more than half
  // of them did). One again when nine frames in ten of the last
  // kFramesBeforeOne, and every one of the newest kFramesBeforeMore, took
  // under this share counting the CPU of every thread: more than one core
  // would take, so the frames that move it back cannot move it on again,
  // however the work was spread over the threads.
  static constexpr double kBusyShare = 0.75;
  static constexpr double kIdleShare = 0.6;

  // `mayUseMore`: false where one core is the rule whatever the picture.
  explicit CoreBudget(bool mayUseMore) : mayUseMore_(mayUseMore) {}

  // A new stream of `width` x `height`: one core when that keeps up, else
  // many. Forgets the frames weighed so far; the next kFramesSettling are
  // not weighed.
  void start(int width, int height);
  // A keyframe asked for: it and the next frames are not weighed; those
  // weighed before still count.
  void keyframe() { settling_ = kFramesSettling; }
  // One frame that took `cpuMs` of CPU while frames were offered every
  // `intervalMs` (ignored unless both are positive): on one core the coding
  // thread's, on many every thread's of the process. True when the budget
  // changed with it.
  bool observe(double cpuMs, double intervalMs);
  // The change observe() asked for could not be made: back on the budget
  // before it, which holds until the next start.
  void refused();
  bool manyCores() const { return many_; }

 private:
  bool mayUseMore_;
  bool sizeNeedsMore_ = false;
  bool held_ = false;  // a change was refused
  bool many_ = false;
  std::size_t settling_ = 0;  // frames still to pass before any is weighed
  std::deque<double> shares_;  // CPU time / frame interval, newest last
};

// CPU microseconds used so far by the calling thread and by the process.
struct CpuClock {
  std::function<std::int64_t()> threadUs;
  std::function<std::int64_t()> processUs;
};
CpuClock systemCpuClock();

// `wrapped` coded on the cores its CoreBudget gives: started on the cores
// the library offers and narrowed at once to one where the budget says so;
// each Encode call is weighed on `clock`, and a change of budget goes
// through the switch. A change the encoder refuses is logged and the stream
// stays where it was. Without a switch the encoder codes on one core
// whatever the picture.
std::unique_ptr<webrtc::VideoEncoder> makeCoreBudgetEncoder(SwitchableEncoder wrapped,
                                                            CpuClock clock = systemCpuClock());

}  // namespace halvit
