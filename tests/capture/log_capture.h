#pragma once
// Sends the log facade to a private folder for one test process and reads
// back the text lines written so far.
#include <algorithm>
#include <string>
#include <vector>

#include "diagnostics/log.h"
#include "diagnostics/log_test_util.h"

namespace halvit::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& name) : dir_(freshFolder(name)) {
    log::Options o;
    o.appName = "halvit-test";
    o.logDir = dir_;
    o.consoleSink = false;
    o.debuggerSink = false;
    log::init(o);
  }
  ~LogCapture() { log::shutdown(); }

  std::vector<std::string> lines() const {
    log::flush();
    std::vector<std::string> all;
    for (const auto& file : filesWithPrefix(dir_, "Log_")) {
      auto part = readLines(file);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }

  // Lines that contain `text`.
  int count(const std::string& text) const {
    auto all = lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace halvit::testing
