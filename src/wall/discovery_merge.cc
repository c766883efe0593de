#include "wall/discovery_merge.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "diagnostics/cert_pin_store.h"
#include "diagnostics/printable_text.h"
#include "wall/look_alike.h"

namespace halvit {
namespace {

DiscoveredEndpoint endpointOf(const ReceivedOffer& r) {
  DiscoveredEndpoint e;
  e.host = r.offer.host;
  e.port = r.offer.port;
  e.scheme = r.offer.scheme;
  e.firstSeenMs = r.elapsedMs;
  in_addr addr{};
  if (inet_pton(AF_INET, e.host.c_str(), &addr) == 1) {
    const std::uint32_t mask = r.interfaceNetmask;
    e.routable = mask == 0 || (addr.s_addr & mask) == (r.interfaceAddress & mask);
    e.loopback = (ntohl(addr.s_addr) >> 24) == 127;
  } else {
    e.routable = true;  // a name or an IPv6 address
  }
  return e;
}

void describeFrom(DiscoveredSystem& s, const DiscoveryOffer& o) {
  s.systemName = o.systemName;
  s.site = o.site;
  s.hostname = o.hostname;
  s.publicUrl = o.publicUrl;
  s.certSha256 = o.certSha256;
  s.certNames = o.certNames;
  s.status = o.status;
  s.pinRequired = o.pinRequired;
  s.joinRequests = o.joinRequests;
  s.version = o.version;
  s.keyId = o.keyId;
}

DiscoveredSystem mergeOneSystem(const std::string& systemId, const std::vector<const ReceivedOffer*>& offers,
                                const PinnedKeyLookup& lookup) {
  DiscoveredSystem s;
  s.systemId = systemId;
  const std::string key = lookup ? lookup(systemId) : std::string();
  s.paired = !key.empty();
  std::vector<bool> valid;
  for (const ReceivedOffer* r : offers) {
    const bool signedOffer = !r->offer.sig.empty();
    s.signaturePresent = s.signaturePresent || signedOffer;
    valid.push_back(s.paired && signedOffer && offerSignatureValid(r->offer, key));
    s.signatureValid = s.signatureValid || valid.back();
    if (s.paired && !valid.back()) ++s.unverifiedOffers;
  }
  // A verified wall is described by its verified offers alone; the others
  // are claims by a machine that cannot prove it is this wall.
  if (s.verified() && s.unverifiedOffers > 0) s.duplicateIdConflict = true;

  bool described = false;
  std::set<std::pair<std::string, int>> addresses;  // each endpoint: its host's key and its port
  for (std::size_t i = 0; i < offers.size(); ++i) {
    if (s.verified() && !valid[i]) continue;
    const DiscoveryOffer& o = offers[i]->offer;
    if (!described) {
      describeFrom(s, o);
      described = true;
    } else if (!s.certSha256.empty() && !o.certSha256.empty() && s.certSha256 != o.certSha256) {
      s.duplicateIdConflict = true;
    }
    if (addresses.emplace(canonicalHost(o.host), o.port).second) s.endpoints.push_back(endpointOf(*offers[i]));
  }
  std::stable_sort(s.endpoints.begin(), s.endpoints.end(),
                   [](const DiscoveredEndpoint& a, const DiscoveredEndpoint& b) {
                     if (a.routable != b.routable) return a.routable;
                     if (a.loopback != b.loopback) return a.loopback;
                     return a.firstSeenMs < b.firstSeenMs;
                   });
  return s;
}

}  // namespace

bool OfferIntake::take(ReceivedOffer offer) {
  const bool newWall = walls_.count(offer.offer.systemId) == 0;
  if (offers_.size() == kMaxDiscoveryOffers || (newWall && walls_.size() == kMaxDiscoveryWalls)) {
    ++dropped_;
    if (newWall && leftOut_.size() < kMaxDiscoveryWallsLeftOut) leftOut_.insert(offer.offer.systemId);
    return false;
  }
  if (newWall) walls_.insert(offer.offer.systemId);
  offers_.push_back(std::move(offer));
  return true;
}

std::vector<DiscoveredSystem> mergeDiscoveryOffers(const std::vector<ReceivedOffer>& offers,
                                                   const PinnedKeyLookup& lookup) {
  std::vector<std::string> order;  // system ids in order of first arrival
  std::vector<std::vector<const ReceivedOffer*>> groups;
  std::unordered_map<std::string, std::size_t> groupOf;  // system id -> index in `order`
  for (const ReceivedOffer& r : offers) {
    const auto [at, added] = groupOf.emplace(r.offer.systemId, order.size());
    if (added) {
      order.push_back(r.offer.systemId);
      groups.emplace_back();
    }
    groups[at->second].push_back(&r);
  }
  std::vector<DiscoveredSystem> systems;
  for (std::size_t i = 0; i < order.size(); ++i)
    systems.push_back(mergeOneSystem(order[i], groups[i], lookup));

  // Walls that share a name on a site; each shows as much of its id as sets
  // it apart ("sys-0001", "sys-0002" show up to where they differ). Among
  // ids in order, the longest prefix shared with any other is shared with a
  // neighbour.
  std::map<std::string, std::vector<DiscoveredSystem*>> named;
  // Names are compared as they are shown, whole line at once: a site run
  // into a name, a name that is another wall's host name, a difference past
  // the cut, characters that draw nothing, another kind of space or letters
  // that look the same are the same name. A name or site that mixes scripts
  // or holds another kind of space is told apart even alone: the wall it
  // imitates may not have answered this time.
  for (auto& s : systems) {
    named[lookAlikeKey(s.shownName())].push_back(&s);
    if (misleadingText(s.systemName) || misleadingText(s.site)) s.duplicateNameConflict = true;
  }
  for (auto& [key, group] : named) {
    if (group.size() < 2) continue;
    std::sort(group.begin(), group.end(),
              [](const DiscoveredSystem* x, const DiscoveredSystem* y) { return x->systemId < y->systemId; });
    const auto common = [](const std::string& x, const std::string& y) {
      return static_cast<std::size_t>(std::mismatch(x.begin(), x.end(), y.begin(), y.end()).first - x.begin());
    };
    for (std::size_t i = 0; i < group.size(); ++i) {
      DiscoveredSystem& s = *group[i];
      s.duplicateNameConflict = true;
      std::size_t shared = 0;
      if (i > 0) shared = std::max(shared, common(s.systemId, group[i - 1]->systemId));
      if (i + 1 < group.size()) shared = std::max(shared, common(s.systemId, group[i + 1]->systemId));
      s.distinguishingIdChars = std::max(s.distinguishingIdChars, shared + 1);
    }
  }
  const auto firstRoutable = [](const DiscoveredSystem& s) {
    return !s.endpoints.empty() && s.endpoints.front().routable;
  };
  const auto firstSeen = [](const DiscoveredSystem& s) {
    return s.endpoints.empty() ? std::numeric_limits<std::int64_t>::max() : s.endpoints.front().firstSeenMs;
  };
  std::stable_sort(systems.begin(), systems.end(), [&](const DiscoveredSystem& a, const DiscoveredSystem& b) {
    if (a.verified() != b.verified()) return a.verified();
    if (firstRoutable(a) != firstRoutable(b)) return firstRoutable(a);
    return firstSeen(a) < firstSeen(b);
  });
  return systems;
}

}  // namespace halvit
