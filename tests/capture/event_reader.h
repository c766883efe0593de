#pragma once
// Structured events written so far, read back from the event log of a
// LogCapture folder.
#include <nlohmann/json.hpp>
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
