/*
 * Parses the dump's text line by line, taking each line's first word as its key: a register or
 * header line is complete in itself, while stack, frames, threads and maps each open a block that
 * runs to its own "end" line. The one stream position is shared by the outer loop and the blocks,
 * so each block must consume its closing line before the next key is read.
 */
#include "diagnostics/crash_dump_reader.h"

#include <fstream>
#include <sstream>

namespace halvit::testing {

std::optional<CrashDump> readCrashDump(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || line != "HALVIT-CRASH-DUMP 1") return std::nullopt;
  CrashDump dump;
  while (std::getline(in, line)) {
    // Without a space, find gives npos and the whole line becomes the key, as for "frames" or
    // "end".
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "register") {
      std::istringstream fields(rest);
      std::string name, value;
      if (!(fields >> name >> value) || value.rfind("0x", 0) != 0) return std::nullopt;
      dump.registers[name] = std::stoull(value.substr(2), nullptr, 16);
    } else if (key == "stack") {
      std::istringstream fields(rest);
      std::string start;
      std::size_t size = 0;
      if (!(fields >> start >> size) || start.rfind("0x", 0) != 0) return std::nullopt;
      dump.stackStart = std::stoull(start.substr(2), nullptr, 16);
      // The stack is raw bytes that may hold newlines, so it is read by count, not by line.
      dump.stackBytes.resize(size);
      if (!in.read(dump.stackBytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
      // The newline after the raw bytes reads as an empty line; anything else means the size did
      // not match.
      if (!std::getline(in, line) || !line.empty()) return std::nullopt;
      if (!std::getline(in, line) || line != "end stack") return std::nullopt;
    } else if (key == "frames") {
      while (std::getline(in, line) && line != "end frames") {
        if (line.rfind("0x", 0) != 0) return std::nullopt;
        dump.frames.push_back(std::stoull(line.substr(2), nullptr, 16));
      }
      // The loop also stops when the file runs out; only the closing line tells the two apart.
      if (line != "end frames") return std::nullopt;
    } else if (key == "threads") {
      while (std::getline(in, line) && line != "end threads") {
        // Only the first space splits, so "12 my thread" gives 12 and "my thread".
        const auto sp = line.find(' ');
        if (sp == std::string::npos) return std::nullopt;
        dump.threads.emplace_back(std::stol(line.substr(0, sp)), line.substr(sp + 1));
      }
      if (line != "end threads") return std::nullopt;
    } else if (key == "maps") {
      while (std::getline(in, line) && line != "end maps") dump.maps += line + "\n";
      if (line != "end maps") return std::nullopt;
    } else if (key == "end") {
      return dump;
    } else {
      dump.header[key] = rest;
    }
  }
  return std::nullopt;  // no "end": cut short
}

}  // namespace halvit::testing
