#pragma once
// Sends the log facade to a private folder for one test process and reads
// back the text lines written so far.
#include <algorithm>
#include <chrono>
#include <thread>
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

  // Everything logged before the call. The writer is asynchronous with one
  // worker, so once a marker logged now is in the file, so is all before it.
  std::vector<std::string> lines() const {
    const std::string marker = "log-capture-sync-" + std::to_string(++syncs_);
    logLine("info", marker);
    std::vector<std::string> all;
    for (int attempt = 0; attempt < 500; ++attempt) {
      log::flush();
      all.clear();
      bool synced = false;
      for (const auto& file : filesWithPrefix(dir_, "Log_")) {
        for (auto& line : readLines(file)) {
          if (line.find(marker) != std::string::npos) synced = true;
          all.push_back(std::move(line));
        }
      }
      if (synced) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  mutable int syncs_ = 0;
};

}  // namespace halvit::testing
