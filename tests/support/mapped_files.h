#pragma once
// What this process has mapped, as /proc/self/maps lists it: where a test
// looks for a library that must be mapped only once it is used.
#include <fstream>
#include <sstream>
#include <string>

namespace halvit::testing {

inline std::string mappedFiles() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str();
}

}  // namespace halvit::testing
