/*
 * Turns one mono send into a left and a right reverb signal. Each channel sums its combs, then
 * runs the sum through its all-passes, and keeps all state in its own delay lines.
 */
#include "capture/lofi_reverb.h"

namespace halvit {
namespace {

// Each second-row length is 25 samples above the first, so the two tails differ.
constexpr std::size_t kCombs[2][8] = {{1214, 1293, 1389, 1475, 1547, 1622, 1694, 1760},
                                      {1239, 1318, 1414, 1500, 1572, 1647, 1719, 1785}};
constexpr std::size_t kAllPasses[2][4] = {{605, 480, 371, 244}, {630, 505, 396, 269}};

}  // namespace

LofiReverb::LofiReverb() {
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 8; ++i) channels_[c].combs[i].line.assign(kCombs[c][i], 0.0f);
    for (int i = 0; i < 4; ++i) channels_[c].allPasses[i].line.assign(kAllPasses[c][i], 0.0f);
  }
}

float LofiReverb::Channel::process(float in) {
  float sum = 0;
  for (Comb& comb : combs) {
    const float out = comb.line[comb.index];
    // Smoothing the fed-back signal makes highs fade sooner; the factor 0.9352 below 1 makes the
    // loop die away.
    comb.state = comb.state * 0.8f + out * 0.2f;
    comb.line[comb.index] = comb.state * 0.9352f + in;
    if (++comb.index == comb.line.size()) comb.index = 0;
    sum += out;
  }
  for (AllPass& allPass : allPasses) {
    const float b = allPass.line[allPass.index];
    allPass.line[allPass.index] = sum + b * 0.5f;
    sum = b - sum;
    if (++allPass.index == allPass.line.size()) allPass.index = 0;
  }
  return sum;
}

LofiReverb::Output LofiReverb::process(float send) {
  return {processChannel(0, send), processChannel(1, send)};
}

float LofiReverb::processChannel(int channel, float send) {
  return channels_[channel].process(send * 0.015f);
}

}  // namespace halvit
