#pragma once
// The client's settings and the walls it has met, kept in "config.json" in
// the application folder. Nothing is cached: every load reads the file and
// every save replaces it whole, so a reader never sees half a file.
//
// Any thread may call any function. Every change of the file (save, remember,
// update) runs under one process-wide lock, so two load-modify-save sequences
// of this process never lose each other's change.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace halvit {

// One wall the client has met; the list is keyed by systemId.
struct KnownSystem {
  std::string systemId;
  std::string systemName;
  std::string site;
  std::string host;  // host only; the port is beside it
  int port = 8443;
  std::string signPubKey;  // pinned Ed25519 identity key, standard base64 of 32 bytes
  std::string certSha256;  // pinned fingerprint of the wall's server certificate
  std::int64_t lastSeenMs = 0;
};

// A wall's certificate pinned where no sign-in recorded the wall (the
// "stream" mode's first contact), kept so that a later run holds the host to it.
struct PinnedCertificate {
  std::string host;
  std::string certSha256;  // lower-case hex, 64 digits
};

struct ClientSettings {
  std::string lastHost;  // host only: a port written with it moves to controlPort on load
  int controlPort = 8443;
  std::vector<KnownSystem> knownSystems;  // most recently recorded first
  std::vector<PinnedCertificate> pinnedCertificates;  // most recently pinned first, one per host
  bool autoRecoverMissing = true;
  std::string autoRecoveryMatchMode = "strict";
  bool developerMode = false;
};

inline constexpr std::size_t kMaxKnownSystems = 32;
inline constexpr std::size_t kMaxPinnedCertificates = 32;

// <appDataDir>/config.json; empty when the application folder is unknown.
std::string settingsFilePath();

// The settings on disk; defaults for a missing or damaged file and for every
// member that is missing or of the wrong JSON type.
ClientSettings loadClientSettings();
// Replaces the file; a failed write keeps the old file and is not reported.
void saveClientSettings(const ClientSettings& settings);
// Loads, lets `change` modify and saves, all under the settings lock.
void updateClientSettings(const std::function<void(ClientSettings&)>& change);

// Copies the stored entry with this id into `out`; false (out untouched) when
// there is none or the id is empty (then without reading the file).
bool findKnownSystem(const std::string& systemId, KnownSystem& out);
// Records a wall at the front of the list (at most kMaxKnownSystems kept).
// An entry already held keeps its signing key and name when the new one has
// none. Nothing happens for an empty systemId.
void rememberKnownSystem(const KnownSystem& entry);

}  // namespace halvit
