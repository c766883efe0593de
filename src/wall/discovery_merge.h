#pragma once
// The rules that turn one run's offers into ranked walls, apart from the
// sockets that gather them. A paired wall is described only by offers that
// verify against its pinned key, once one has: an unsigned or forged offer
// under its system id is counted and supplies nothing, however early it came.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wall/discovery_results.h"
#include "wall/discovery_wire.h"

namespace halvit {

// One offer that answered this run's probe, with the interface it came in on.
struct ReceivedOffer {
  DiscoveryOffer offer;
  std::uint32_t interfaceAddress = 0;  // network byte order
  std::uint32_t interfaceNetmask = 0;  // network byte order
  std::int64_t elapsedMs = 0;
};

// systemId -> pinned identity key, empty when none.
using PinnedKeyLookup = std::function<std::string(const std::string& systemId)>;

// Merges by systemId in order of arrival, checks signatures, flags
// conflicts and ranks walls and their endpoints. `lookup` may be unset (then
// no wall is paired); it is called once per wall.
std::vector<DiscoveredSystem> mergeDiscoveryOffers(const std::vector<ReceivedOffer>& offers,
                                                   const PinnedKeyLookup& lookup);

}  // namespace halvit
