#pragma once
// What the test walls tell a benchmark: the browser page's inbound video
// counters as numbers, and when the client's first offer reached the wall.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "wall/browser_relay.h"
#include "wall/test_wall.h"

namespace halvit::bench {

// The page's counters ("name=value ...", the sound's prefixed "audio.") and
// its frames decoded, by name.
inline std::map<std::string, double> receiverCounters(const test::BrowserReport& report) {
  std::map<std::string, double> out;
  std::istringstream words(report.receiver);
  std::string word;
  while (words >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    char* end = nullptr;
    const std::string value = word.substr(eq + 1);
    const double number = std::strtod(value.c_str(), &end);
    if (end != value.c_str()) out[word.substr(0, eq)] = number;
  }
  out["framesDecoded"] = static_cast<double>(report.framesDecoded);
  return out;
}

// The steady clock's milliseconds when the first offer arrived; 0 before.
inline std::int64_t firstOfferAtMs(const test::TestWall& wall) {
  for (const auto& connection : wall.connections()) {
    for (const auto& frame : connection.frames) {
      if (frame.payload.find(R"("type":"offer")") != std::string::npos) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(frame.at.time_since_epoch())
            .count();
      }
    }
  }
  return 0;
}

}  // namespace halvit::bench
