#pragma once
// Reading back what the log facade wrote: the files of a log folder, and a
// LogCapture that sends the facade to a fresh folder for the life of a test
// and waits for the asynchronous writer where a test needs settled output.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/log.h"

namespace halvit::testing {

inline std::vector<std::string> readLines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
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
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::filesystem::path freshFolder(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() /
           ("halvit-test-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

// Structured events of `kind` written so far to the current log folder.
inline std::vector<nlohmann::json> eventsOfKind(const std::string& kind) {
  log::flush();
  std::vector<nlohmann::json> out;
  for (const auto& file : filesWithPrefix(log::currentLogFolder(), "events-"))
    for (const auto& line : readLines(file)) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_discarded() && record.value("kind", "") == kind) out.push_back(record);
    }
  return out;
}

// The events of `kind` once there are at least `count`, or what there is
// after 20 s (a limit only a missing event reaches, even on a busy machine).
inline std::vector<nlohmann::json> waitForEvents(const std::string& kind, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto events = eventsOfKind(kind);
  while (events.size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    events = eventsOfKind(kind);
  }
  return events;
}

class LogCapture {
 public:
  explicit LogCapture(const std::string& name, int minLevel = log::info)
      : folder_(freshFolder(name)) {
    log::Options o;
    o.logDir = folder_;
    o.consoleSink = false;
    o.debuggerSink = false;
    o.minLevel = minLevel;
    log::init(o);
  }
  ~LogCapture() { log::shutdown(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> textLines() const { return linesOf("Log_"); }
  std::vector<std::string> eventLines() const { return linesOf("events-"); }

  // Text lines containing `needle`, waiting up to `timeout` for at least
  // `atLeast` of them.
  std::vector<std::string> waitForLines(
      const std::string& needle, std::size_t atLeast = 1,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) const {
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

  // Every text line logged before the call: the writer has one worker, so
  // once a marker logged now is in the file, so is everything before it.
  std::vector<std::string> lines() const {
    const std::string marker = "log-capture-marker-" + std::to_string(++markers_);
    logLine("info", marker);
    waitForLines(marker);
    return textLines();
  }
  // Settled lines containing `needle`.
  std::vector<std::string> settledLines(const std::string& needle) const {
    std::vector<std::string> hits;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) hits.push_back(l);
    return hits;
  }
  int count(const std::string& needle) const { return static_cast<int>(settledLines(needle).size()); }

 private:
  std::vector<std::string> linesOf(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& f : filesWithPrefix(folder_, prefix))
      for (auto& l : readLines(f)) out.push_back(l);
    return out;
  }
  std::filesystem::path folder_;
  mutable int markers_ = 0;
};

}  // namespace halvit::testing
