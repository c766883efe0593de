#pragma once
// Pinning a wall's identity once it is known. What is kept is kept per wall
// address (host and port): the certificate its server showed there, and
// the system id and discovery signing key it named. A system id is what a
// wall says, not what it is: it keys nothing, and it never moves, removes
// or replaces the certificate kept for an address. The certificate kept
// for an address is only ever changed by the user (a re-pair).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wall/client_settings.h"
#include "wall/sign_pub_key.h"
#include "wall/wall_api_records.h"

namespace halvit {

struct WallIdentityPin {
  bool recorded = false;             // the address's entry was written
  bool firstPairing = false;         // no entry was held for the address before
  bool keyConflict = false;          // another discovery key than the pinned one, kept out
  bool keyReplaced = false;          // another discovery key, pinned in place of the old one
  bool certificateConflict = false;  // another certificate than the one kept for the address
  bool idChanged = false;            // the wall at the address names another id than before
  std::string saveProblem;           // the settings could not take the entry: path and reason
};

// What a discovery key other than the pinned one does.
enum class DifferentKey {
  keepPinned,
  // Taken when the wall was reached over the certificate pinned for its
  // address (or none was pinned for it): the same server, re-keyed.
  replaceOverPinnedCertificate,
};

// Records the wall that answered `config` at host:port in that address's
// entry: its id, discovery key, the certificate pinned for the host (or,
// at a first contact, the one this process's HTTPS requests to host:port
// were shown, which is then pinned), and `nowMs`. An entry pushed out of
// the list leaves its certificate with its host. Nothing is written without
// a system id or on a conflict.
WallIdentityPin pinWallIdentity(const SourceConfig& config, const std::string& host, int port,
                                std::int64_t nowMs,
                                DifferentKey onDifferentKey = DifferentKey::keepPinned);

// The one test of "the same wall": the wall met at host:port, naming
// `systemId` and holding `certificate` there, is the wall kept at another
// address when that address's entry names the same id and keeps that very
// certificate (the wall moved, or is reached under another name). A TLS
// handshake proves the server holds the key of the certificate it shows, so
// nothing else a wall says can stand in for it. The entries of those
// addresses, most recently recorded first.
std::vector<KnownSystem> wallsProvenSame(const ClientSettings& settings, const std::string& host, int port,
                                         const std::string& systemId, const std::string& certificate);

// The entries of other addresses that name `systemId` but keep another
// certificate than `certificate`: walls that claim to be one this one is
// not proven to be.
std::vector<KnownSystem> wallsNotProvenSame(const ClientSettings& settings, const std::string& host, int port,
                                            const std::string& systemId, const std::string& certificate);

}  // namespace halvit
