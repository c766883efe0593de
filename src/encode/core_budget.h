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

class CoreBudget {
 public:
  // Frames weighed before moving to more cores (half a second at 30 a
  // second), and back to one (five seconds).
  static constexpr std::size_t kFramesBeforeMore = 15;
  static constexpr std::size_t kFramesBeforeOne = 150;
  // Frames not weighed after a start: a stream's keyframe and the frames
  // that sharpen the whole picture after it take one core long even on a
  // still screen, and would move it to cores it then never gives back.
  static constexpr std::size_t kFramesSettling = 30;
  // More cores when one core's median frame takes over this share of the
  // frame interval; one again when nine frames in ten took under this share
  // on the many (one core then takes some two to three times as long).
  static constexpr double kBusyShare = 0.75;
  static constexpr double kIdleShare = 0.2;

  // `mayUseMore`: false where one core is the rule whatever the picture.
  explicit CoreBudget(bool mayUseMore) : mayUseMore_(mayUseMore) {}

  // A new stream of `width` x `height`: one core when that keeps up, else
  // many. Forgets the frames weighed so far; the next kFramesSettling are
  // not weighed.
  void start(int width, int height);
  // One frame coded in `encodeMs` while frames were offered every
  // `intervalMs` (ignored unless both are positive). True when the budget
  // changed with it: the encoder is to be started again on manyCores().
  bool observe(double encodeMs, double intervalMs);
  bool manyCores() const { return many_; }

 private:
  bool mayUseMore_;
  bool sizeNeedsMore_ = false;
  bool many_ = false;
  std::size_t settling_ = 0;  // frames still to pass before any is weighed
  std::deque<double> shares_;  // encode time / frame interval, newest last
};

// `wrapped` coded on the cores its CoreBudget gives: started on them, times
// each frame it codes (the Encode call, on `nowUs`, microseconds of a steady
// clock), and when the budget changes it is released and started afresh on
// the new one, with the same callback and rates (the next frame it codes is
// a keyframe). The cores the library offers reach it only as the budget's
// "many".
using MicrosecondClock = std::function<std::int64_t()>;
std::unique_ptr<webrtc::VideoEncoder> makeCoreBudgetEncoder(
    std::unique_ptr<webrtc::VideoEncoder> wrapped, bool mayUseMore, MicrosecondClock nowUs = {});

}  // namespace halvit
