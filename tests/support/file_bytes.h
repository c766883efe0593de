#pragma once
// A file's bytes as they are on disk, and a file written whole: for tests
// that check a file was, or was not, written over byte for byte.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace halvit::testing {

// Empty when the file cannot be read.
inline std::string fileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the folder when needed.
inline void writeFileBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace halvit::testing
