#include "wall/discovery_merge.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>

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
  for (std::size_t i = 0; i < offers.size(); ++i) {
    if (s.verified() && !valid[i]) continue;
    const DiscoveryOffer& o = offers[i]->offer;
    if (!described) {
      describeFrom(s, o);
      described = true;
    } else if (!s.certSha256.empty() && !o.certSha256.empty() && s.certSha256 != o.certSha256) {
      s.duplicateIdConflict = true;
    }
    const bool known = std::any_of(s.endpoints.begin(), s.endpoints.end(), [&](const DiscoveredEndpoint& e) {
      return e.host == o.host && e.port == o.port;
    });
    if (!known) s.endpoints.push_back(endpointOf(*offers[i]));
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

std::vector<DiscoveredSystem> mergeDiscoveryOffers(const std::vector<ReceivedOffer>& offers,
                                                   const PinnedKeyLookup& lookup) {
  std::vector<std::string> order;  // system ids in order of first arrival
  std::vector<std::vector<const ReceivedOffer*>> groups;
  for (const ReceivedOffer& r : offers) {
    const auto at = std::find(order.begin(), order.end(), r.offer.systemId);
    if (at == order.end()) {
      order.push_back(r.offer.systemId);
      groups.push_back({&r});
    } else {
      groups[static_cast<std::size_t>(at - order.begin())].push_back(&r);
    }
  }
  std::vector<DiscoveredSystem> systems;
  for (std::size_t i = 0; i < order.size(); ++i)
    systems.push_back(mergeOneSystem(order[i], groups[i], lookup));

  for (auto& s : systems) {
    for (const DiscoveredSystem& o : systems) {
      if (&o == &s || o.systemName != s.systemName || o.site != s.site) continue;
      s.duplicateNameConflict = true;
      // Ids that begin alike ("sys-0001", "sys-0002") show up to where they differ.
      const auto differ = std::mismatch(s.systemId.begin(), s.systemId.end(), o.systemId.begin(),
                                        o.systemId.end());
      const auto common = static_cast<std::size_t>(differ.first - s.systemId.begin());
      s.distinguishingIdChars = std::max(s.distinguishingIdChars, common + 1);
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
