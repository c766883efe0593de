#pragma once
// The rules that turn one run's offers into ranked walls, apart from the
// sockets that gather them. A paired wall is described only by offers that
// verify against its pinned key, once one has: an unsigned or forged offer
// under its system id is counted and supplies nothing, however early it came.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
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

// What one run keeps: offers beyond either count are dropped. A wall sends
// one offer per probe it hears (9 per interface in a run).
inline constexpr std::size_t kMaxDiscoveryOffers = 1024;
inline constexpr std::size_t kMaxDiscoveryWalls = 64;
inline constexpr std::size_t kMaxDiscoveryWallsLeftOut = 4096;

// Gathers a run's offers. Any host on the LAN may answer as often and under
// as many system ids as it likes; a run keeps what a real set of walls
// could send and counts the rest.
class OfferIntake {
 public:
  // False (and counted) when the offer is dropped.
  bool take(ReceivedOffer offer);
  const std::vector<ReceivedOffer>& offers() const { return offers_; }
  int dropped() const { return dropped_; }
  // System ids none of whose offers was kept, counted up to
  // kMaxDiscoveryWallsLeftOut (a flood of invented ids must not grow memory).
  int wallsLeftOut() const { return static_cast<int>(leftOut_.size()); }

 private:
  std::vector<ReceivedOffer> offers_;
  std::unordered_set<std::string> walls_;    // system ids of offers_
  std::unordered_set<std::string> leftOut_;  // ids dropped before any of theirs was kept
  int dropped_ = 0;
};

// systemId -> pinned identity key, empty when none.
using PinnedKeyLookup = std::function<std::string(const std::string& systemId)>;

// Merges by systemId in order of arrival, checks signatures, flags
// conflicts and ranks walls and their endpoints. `lookup` may be unset (then
// no wall is paired); it is called once per wall.
std::vector<DiscoveredSystem> mergeDiscoveryOffers(const std::vector<ReceivedOffer>& offers,
                                                   const PinnedKeyLookup& lookup);

}  // namespace halvit
