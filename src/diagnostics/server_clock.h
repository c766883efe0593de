#pragma once
// The process-wide difference between the wall server's clock and ours,
// measured by the shortest of a few round trips to "/api/server-time" and
// re-measured periodically on a thread of its own.
#include <cstdint>
#include <optional>
#include <string>

namespace halvit {

// One answer of the server: its round trip and the offset it implies.
struct ServerTimeSample {
  std::int64_t roundTripMs = 0;
  std::int64_t offsetMs = 0;
};

// The server's time in ms since 1970 from an answer body, or nothing when the
// body is not a JSON object with a numeric "serverTime" within years 1970 to
// 9999 (a fraction is truncated toward zero).
std::optional<std::int64_t> parseServerTime(const std::string& body);
// The sample a sync keeps: the shortest round trip, the earlier on a tie.
bool isBetterSample(const ServerTimeSample& candidate, const std::optional<ServerTimeSample>& best);

class ServerClock {
 public:
  // Syncs once on the calling thread, then starts the re-sync thread unless
  // it already runs (a running thread keeps its URL, interval and samples).
  // Returns the result of that first sync.
  static bool start(const std::string& baseUrl, int intervalSec, int samples);
  // One measurement of `samples` requests; true when this or any earlier
  // sync succeeded.
  static bool syncOnce(const std::string& baseUrl, int samples);
  // Server time minus local time in ms; 0 before the first sync. Lock-free.
  static std::int64_t offsetMs();
  static bool synced();
  // Ends the re-sync thread and waits for it; nothing when not running.
  static void stop();

  // Tests only: the re-sync period in milliseconds instead of seconds, so a
  // re-sync can be observed without waiting an interval of whole seconds.
  static bool startWithIntervalMs(const std::string& baseUrl, std::int64_t intervalMs,
                                  int samples);
  static void resetForTest();

 private:
  static void threadLoop(std::string baseUrl, std::int64_t intervalMs, int samples);
};

}  // namespace halvit
