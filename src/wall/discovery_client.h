#pragma once
// One LAN discovery run: a probe from every local IPv4 interface in three
// rounds, about two seconds of listening, and the offers that answered this
// run's probe merged into ranked walls (see discovery_merge.h).
//
// A run blocks its caller's thread and keeps nothing once it returns; runs
// may overlap. The only process-wide state is tryStartRun's time stamp,
// under its own lock. Nothing here logs.
#include <cstdint>
#include <optional>
#include <string>

#include "wall/discovery_merge.h"
#include "wall/discovery_network.h"
#include "wall/discovery_results.h"

namespace halvit {

struct DiscoveryOptions {
  int port = 0;                     // below 1 (or above 65535): kDiscoveryPort
  std::string group;                // dotted IPv4; empty: kDiscoveryGroup
  std::string siteKey;              // empty: no site-key proof in the probe
  std::string clientKind;           // empty: kDefaultClientKind
  PinnedKeyLookup pinnedKeyLookup;  // unset: no wall is paired
  // Unset: the machine's interfaces and the limited broadcast.
  std::optional<DiscoveryNetwork> network;
};

// Send rounds start at these times of the run; listening ends at the last.
inline constexpr std::int64_t kDiscoveryRoundsMs[] = {0, 250, 750};
inline constexpr std::int64_t kDiscoveryListenMs = 2000;
inline constexpr std::int64_t kDiscoveryMinIntervalMs = 5000;

class DiscoveryClient {
 public:
  // One run with the walls' keys pinned in the settings; the test network
  // of the environment (discovery_network.h) replaces port, group and
  // network when set.
  static DiscoveryResult discover(int port, const std::string& group, const std::string& siteKey);
  static DiscoveryResult run(const DiscoveryOptions& options);
  // The process-wide rate limit: true (and the time is kept) when no run was
  // allowed in the last kDiscoveryMinIntervalMs; it starts nothing itself.
  static bool tryStartRun();
  // The same at a given monotonic time in milliseconds.
  static bool tryStartRun(std::int64_t nowMs);
};

}  // namespace halvit
