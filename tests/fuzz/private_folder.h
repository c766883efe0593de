#pragma once
// A folder of this process alone for the files a target writes, made on
// first use and removed at exit.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_check.h"

inline const std::string& fuzzPrivateFolder() {
  static char folder[] = "/tmp/halvit-fuzz.XXXXXX";
  static const std::string path = [] {
    FUZZ_CHECK(mkdtemp(folder) != nullptr);
    std::atexit([] { std::filesystem::remove_all(folder); });
    return std::string(folder);
  }();
  return path;
}
