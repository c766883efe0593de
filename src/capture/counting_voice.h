#pragma once
// The counting voice's RIFF/WAVE image, built into the program (see
// counting_voice/generate.sh for how it was made).
#include <cstdint>
#include <span>

namespace halvit {

std::span<const std::uint8_t> countingVoiceWav();

}  // namespace halvit
