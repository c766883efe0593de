#pragma once
// What one discovery run found: every wall that answered, merged from all
// its offers, with the addresses it answered on, ranked best first.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvit {

struct DiscoveredEndpoint {
  std::string host;
  int port = 8443;
  std::string scheme = "https";
  bool routable = false;         // in the receiving interface's subnet, or a name
  bool loopback = false;         // 127.0.0.0/8
  std::int64_t firstSeenMs = 0;  // from the start of the run's send-and-receive loop
};

struct DiscoveredSystem {
  std::string systemId;
  std::string systemName;
  std::string site;
  std::string hostname;
  std::vector<DiscoveredEndpoint> endpoints;  // best first
  std::string publicUrl;                      // unsigned: never the address of a verified wall
  std::string certSha256;
  std::vector<std::string> certNames;
  std::string status;
  bool pinRequired = true;
  bool joinRequests = false;
  std::string version;
  std::string keyId;
  bool paired = false;                 // an identity key is pinned for systemId
  bool signaturePresent = false;       // some offer carried a signature
  bool signatureValid = false;         // some offer verified against the pinned key
  // Its name could be taken for another's: another wall's name line reads
  // the same, or its own name or site mix scripts or hold another kind of
  // space.
  bool duplicateNameConflict = false;
  bool duplicateIdConflict = false;    // two machines answer for this systemId
  // How much of systemId displayName shows to tell this wall from the others
  // with its name: at least 4 characters, more while they begin alike.
  std::size_t distinguishingIdChars = 4;
  // Offers for a paired wall that did not verify: they supply nothing once
  // one offer of the wall has verified.
  int unverifiedOffers = 0;

  bool verified() const { return paired && signatureValid; }
  // "<site> · <name>", each cut to kPeerTextChars characters with its
  // length, with the host name and the start of the system id when the name
  // could be taken for another's.
  std::string displayName() const;
  // The line displayName starts with, as a reader takes it in: the site and
  // the name (or the host name shown in its place) cut to the characters
  // shown, without the lengths. Walls whose lines look alike need the note.
  std::string shownName() const;
  // Where to reach the wall: for a verified wall https at the first signed
  // host and port; else publicUrl when set, else the first endpoint; empty
  // without one.
  std::string baseUrl() const;
};

struct DiscoveryResult {
  std::vector<DiscoveredSystem> systems;  // best first
  int probesSent = 0;
  int interfaces = 0;
  int offersReceived = 0;  // valid offers, whatever their nonce
  int offersRejected = 0;  // datagrams that are no offer, and offers for another run
  int offersDropped = 0;   // offers for this run beyond what a run keeps
  int wallsLeftOut = 0;    // walls none of whose offers was kept (counted up to a bound)
  // offersRejected by reason.
  int rejectedMalformed = 0;  // not an offer: not JSON, or a field missing or mistyped
  int rejectedOversized = 0;  // longer than an offer may be
  int rejectedOtherRun = 0;   // a valid offer carrying another probe's nonce
  bool failed = false;
  std::string error;
};

}  // namespace halvit
