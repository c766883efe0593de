#pragma once
// Pinning a wall's identity once it is known: its discovery signing key and
// the fingerprint of the certificate its server showed are kept with its
// KnownSystem entry, keyed by its system id. A wall that later shows another
// key or certificate under the same id never silently replaces the pinned
// one: the pins are kept, the conflict is logged and reported.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "wall/sign_pub_key.h"
#include "wall/wall_api_records.h"

namespace halvit {

struct WallIdentityPin {
  bool recorded = false;             // the wall's entry was written
  bool firstPairing = false;         // no entry was held for the system id before
  bool keyConflict = false;          // another discovery key than the pinned one, kept out
  bool keyReplaced = false;          // another discovery key, pinned in place of the old one
  bool certificateConflict = false;  // another certificate than the pinned one
  std::string saveProblem;           // the settings could not take the entry: path and reason
};

// What a discovery key other than the pinned one does.
enum class DifferentKey {
  keepPinned,
  // Taken when the wall was reached over the certificate pinned for its id
  // (or none was pinned for it): the same server, reinstalled or re-keyed.
  replaceOverPinnedCertificate,
};

// Records the wall that answered `config` at host:port: its id, discovery
// key, the certificate fingerprint pinned for the host (or, at a first
// contact, the one this process's HTTPS requests to host:port were shown,
// which is then pinned), the endpoint and `nowMs`. Nothing is written without a
// system id or on a conflict.
WallIdentityPin pinWallIdentity(const SourceConfig& config, const std::string& host, int port,
                                std::int64_t nowMs,
                                DifferentKey onDifferentKey = DifferentKey::keepPinned);

}  // namespace halvit
