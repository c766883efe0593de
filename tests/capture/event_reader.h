#pragma once
// Structured events written so far, read back from the event log of a
// LogCapture folder.
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <string>
#include <vector>

#include "capture/log_capture.h"

namespace halvit::testing {

inline std::vector<nlohmann::json> eventsOfKind(const std::string& kind) {
  log::flush();
  const auto folder = log::currentLogFolder();
  std::vector<nlohmann::json> out;
  for (const auto& file : filesWithPrefix(folder, "events-")) {
    for (const auto& line : readLines(file)) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_discarded() && record.value("kind", "") == kind) out.push_back(record);
    }
  }
  return out;
}

}  // namespace halvit::testing

namespace halvit::testing {

// The events of `kind` once there are at least `count` of them (the event
// log is written asynchronously), or what there is after 5 s.
inline std::vector<nlohmann::json> waitForEvents(const std::string& kind, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto events = eventsOfKind(kind);
  while (events.size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    events = eventsOfKind(kind);
  }
  return events;
}

}  // namespace halvit::testing
