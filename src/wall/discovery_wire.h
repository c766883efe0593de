#pragma once
// LAN discovery on the wire: the probe a client sends, the offer a wall
// answers with, the text an offer's Ed25519 signature covers and its check
// against the wall's pinned identity key.
//
// UDP over IPv4: probes go to the multicast group, the interface's directed
// broadcast and the limited broadcast, all on one port; a wall answers to the
// address and port the probe came from. Pure functions, any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvit {

inline constexpr int kDiscoveryPort = 47820;
inline constexpr char kDiscoveryGroup[] = "239.255.90.14";
inline constexpr char kDefaultClientKind[] = "source-native";
// The largest datagram that can be an offer.
inline constexpr std::size_t kMaxOfferBytes = 2048;
// Probes are padded to this size, so a probe never asks for a larger answer
// than it is itself (no amplification).
inline constexpr std::size_t kProbeBytes = 256;

struct DiscoveryProbe {
  std::string nonce;  // base64url of 16 random bytes, 22 characters
  std::string kind = kDefaultClientKind;
  std::string ver = "1";
  std::string os = "win";  // what walls expect of a native source client
  std::string siteAuth;    // proof of the site key; empty for none
};

struct DiscoveryOffer {
  int hdp = 0;
  std::string op;
  std::string nonce;
  std::string systemId;
  std::string systemName;
  std::string site;
  std::string hostname;
  std::string scheme = "https";
  std::string host;
  int port = 0;
  std::string publicUrl;
  std::string certSha256;
  std::vector<std::string> certNames;
  std::string status = "ok";
  bool pinRequired = true;
  bool joinRequests = false;
  std::string version;
  std::string keyId;
  std::string sig;
};

// The compact JSON text of the probe (members in key order), padded with
// "pad" to kProbeBytes when shorter.
std::string buildDiscoveryProbe(const DiscoveryProbe& probe);
// The site-key proof for a probe: base64url of HMAC-SHA256 keyed with the
// site key's bytes over the nonce's text; empty when the HMAC fails.
std::string siteAuthProof(std::string_view siteKey, std::string_view nonce);

// True when the datagram is an offer: at most kMaxOfferBytes of a JSON
// object with "op" "offer", "hdp" 1, every present member of its type (any
// other type rejects the whole datagram), and a nonce, system id, host and a
// port in 1..65535. The signed texts (nonce, system id, certificate
// fingerprint, host) must hold no control character. `out` is filled as far
// as parsing got. Never throws.
bool parseDiscoveryOffer(const std::uint8_t* data, std::size_t length, DiscoveryOffer& out);

// "hdp1\n<nonce>\n<systemId>\n<certSha256>\n<host>\n<port>": what a wall signs.
std::string offerSignedText(std::string_view nonce, std::string_view systemId, std::string_view certSha256,
                            std::string_view host, std::int32_t port);

// Base64 with the URL-safe alphabet and no padding.
std::string base64UrlEncode(const std::uint8_t* data, std::size_t length);

// The offer's "sig" checked against the wall's pinned key (standard or
// URL-safe base64 of the 32-byte key). False when either is empty or
// undecodable, or the signature does not verify.
bool offerSignatureValid(const DiscoveryOffer& offer, std::string_view pinnedKey);

}  // namespace halvit
