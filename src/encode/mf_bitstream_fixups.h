#pragma once
// Repairs of a hardware encoder's output before it goes on the wire: AV1
// that arrives wrapped in IVF framing, and keyframes (H.264 and AV1) that
// lack the sequence header a late-joining decoder needs.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace halvit {

// What one encoder object remembers about its AV1 output.
struct Av1OutputState {
  bool ivfSeen = false;
  bool warnedNoSequenceHeader = false;
  std::vector<std::uint8_t> sequenceHeader;  // the last one seen, with a size field
};

// The OBUs to send for one AV1 output: IVF framing removed; a keyframe
// without its own sequence header gets the cached one (or, failing that,
// the one `typeSequenceHeader` reads from the output media type) right
// after a leading temporal delimiter.
std::vector<std::uint8_t> fixAv1Output(
    const std::uint8_t* data, std::size_t size, bool keyframe, Av1OutputState& state,
    const std::function<std::vector<std::uint8_t>()>& typeSequenceHeader);

// An H.264 keyframe access unit as sent: unchanged when an SPS comes before
// its first slice, else `sequenceHeader` (SPS and PPS) followed by the unit.
std::vector<std::uint8_t> h264KeyframeWithSequenceHeader(
    const std::uint8_t* data, std::size_t size, const std::vector<std::uint8_t>& sequenceHeader);

}  // namespace halvit
