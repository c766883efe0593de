#pragma once
// Reads the crash handler's dump file back: the header lines, registers,
// the stack block, the thread list and the memory map.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvit::testing {

struct CrashDump {
  std::map<std::string, std::string> header;  // "app", "pid", "thread", "reason", "signal", "exception"
  std::map<std::string, std::uint64_t> registers;
  std::uint64_t stackStart = 0;
  std::string stackBytes;
  std::vector<std::uint64_t> frames;  // the walked stack's code addresses, innermost first
  std::vector<std::pair<long, std::string>> threads;
  std::string maps;
};

// Nothing when the file is missing, malformed or cut short.
std::optional<CrashDump> readCrashDump(const std::filesystem::path& file);

}  // namespace halvit::testing
