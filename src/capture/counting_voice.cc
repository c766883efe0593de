#include "capture/counting_voice.h"

// The build extracts the committed recording and names it here; the hash of
// the archive is part of the definitions so a changed recording rebuilds
// this file even through a compiler cache.
#ifndef HALVIT_COUNTING_VOICE_WAV
#error "HALVIT_COUNTING_VOICE_WAV must name the counting voice's WAV file"
#endif

asm(".section .rodata.halvit_counting_voice,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl halvit_counting_voice_begin\n"
    ".hidden halvit_counting_voice_begin\n"
    "halvit_counting_voice_begin:\n"
    ".incbin \"" HALVIT_COUNTING_VOICE_WAV "\"\n"
    ".globl halvit_counting_voice_end\n"
    ".hidden halvit_counting_voice_end\n"
    "halvit_counting_voice_end:\n"
    ".previous\n");

extern "C" const std::uint8_t halvit_counting_voice_begin[];
extern "C" const std::uint8_t halvit_counting_voice_end[];

namespace halvit {

std::span<const std::uint8_t> countingVoiceWav() {
  return {halvit_counting_voice_begin, halvit_counting_voice_end};
}

}  // namespace halvit
