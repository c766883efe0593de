#pragma once
// Names code addresses for the crash report: "function + 0xOFF (file.cc:LINE)",
// else "module.so+0xOFF", else "0xADDR".
//
// Reading symbols allocates and locks, which a signal handler must never do:
// the thread that crashed may hold the heap's lock. So the handler starts a
// fresh copy of this program (through a bare clone and exec), sends it the
// addresses and the module map, and reads the names back.
#include <cstddef>
#include <cstdint>
#include <string>

namespace halvit::crash_symbolizer {

struct Address {
  std::uintptr_t address = 0;
  // Where to look the symbol and line up: a return address minus one, so a
  // caller's frame shows the call's line rather than the next one.
  std::uintptr_t lookup = 0;
};

constexpr std::size_t kNameBytes = 2048;
using Name = char[kNameBytes];

// In this process, from its own modules.
std::string describe(std::uintptr_t address, std::uintptr_t lookup);

// Async-signal-safe: allocates nothing and takes no lock. Fills `names[i]`
// for each address, waiting at most `timeoutMs` for the helper; an address
// it did not name gets the module-and-offset or bare form from the map.
void nameFromSignal(const Address* addresses, std::size_t count, Name* names, int timeoutMs);

}  // namespace halvit::crash_symbolizer
