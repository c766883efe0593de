#pragma once
// The "discover" mode: one LAN discovery run, printed for a person at a
// console who wants to know why no wall shows up: what was sent, what came
// back, and every wall with its address and trust state.
#include <string>

#include "wall/discovery_results.h"

namespace halvit {

// What the mode prints for `result`; `siteKeySent` says whether the probes
// carried the stored site key.
std::string discoverReport(const DiscoveryResult& result, bool siteKeySent);

// Exit codes: 0 when at least one wall answered, 1 when none did.
int runDiscover();

}  // namespace halvit
