#pragma once
// The song's stereo reverb: per channel eight damped combs in parallel and
// four all-passes in series (the classic public-domain Freeverb tunings at
// 48 kHz, the right channel 23 samples longer), wet only.
#include <array>
#include <cstddef>
#include <vector>

namespace halvit {

class LofiReverb {
 public:
  LofiReverb();
  struct Output {
    float left, right;
  };
  Output process(float send);
  // One channel alone (0 left, 1 right); the channels share no state, so
  // each may be fed on a thread of its own.
  float processChannel(int channel, float send);

 private:
  struct Comb {
    std::vector<float> line;
    std::size_t index = 0;
    float state = 0;
  };
  struct AllPass {
    std::vector<float> line;
    std::size_t index = 0;
  };
  struct Channel {
    std::array<Comb, 8> combs;
    std::array<AllPass, 4> allPasses;
    float process(float in);
  };
  Channel channels_[2];
};

}  // namespace halvit
