/*
 * Gives a test an empty folder of its own, finds files by name prefix and reads one back as lines
 * to compare with plain strings.
 */
#pragma once
// Reading back what the log facade wrote.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <algorithm>
#include <unistd.h>

namespace halvit::testing {

inline std::vector<std::string> readLines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Binary mode can leave the \r of a CRLF ending on the line, so one is dropped here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The files of `folder` whose names start with `prefix`, sorted by name.
inline std::vector<std::filesystem::path> filesWithPrefix(const std::filesystem::path& folder,
                                                          const std::string& prefix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // With ec, a folder that can't be opened gives an empty list instead of throwing.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::filesystem::path freshFolder(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() /
           ("halvit-test-" + name + "-" + std::to_string(::getpid()));
  // The pid keeps parallel runs apart; leftovers under the same name go first.
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace halvit::testing
