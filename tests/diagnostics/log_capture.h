#pragma once
// Sends the log facade to a fresh folder for the life of a test process and
// reads the text log back, so tests can check the lines a call wrote.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/log.h"
#include "diagnostics/log_test_util.h"

namespace halvit::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& name, int minLevel = log::info) {
    folder_ = freshFolder(name);
    log::Options o;
    o.logDir = folder_;
    o.consoleSink = false;
    o.debuggerSink = false;
    o.minLevel = minLevel;
    log::init(o);
  }
  ~LogCapture() { log::shutdown(); }

  std::vector<std::string> textLines() const { return linesOf("Log_"); }
  std::vector<std::string> eventLines() const { return linesOf("events-"); }

  // Text-log lines containing `needle`, waiting up to `timeout` for at least
  // `atLeast` of them (the log writes on a worker thread).
  std::vector<std::string> waitForLines(const std::string& needle, std::size_t atLeast = 1,
                                        std::chrono::milliseconds timeout =
                                            std::chrono::milliseconds(3000)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      log::flush();
      std::vector<std::string> hits;
      for (auto& l : textLines())
        if (l.find(needle) != std::string::npos) hits.push_back(l);
      if (hits.size() >= atLeast || std::chrono::steady_clock::now() >= deadline) return hits;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Lines containing `needle` among everything logged so far: a marker line
  // is logged and waited for, so earlier lines have reached the file.
  std::vector<std::string> settledLines(const std::string& needle) {
    const std::string marker = "log-capture-marker-" + std::to_string(++markers_);
    logLine("info", marker);
    waitForLines(marker);
    return waitForLines(needle, 0, std::chrono::milliseconds(0));
  }

 private:
  std::vector<std::string> linesOf(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& f : filesWithPrefix(folder_, prefix))
      for (auto& l : readLines(f)) out.push_back(l);
    return out;
  }
  std::filesystem::path folder_;
  int markers_ = 0;
};

}  // namespace halvit::testing
