#pragma once
// The wall one piece of work is for, read once from the wall in use: where
// its API listens, the certificate kept for it and the session token it
// issued. A request made for it goes there and nowhere else, also when
// another wall is chosen before it is sent, and a token goes only over the
// kept certificate.
#include <cstdint>
#include <string>

namespace halvit {

struct WallTarget {
  std::string host;  // as the wall is keyed (canonicalHost)
  int port = 0;
  // The certificate fingerprint kept for the wall; empty until looked up.
  // A request that carries the token is not sent without it.
  std::string pin;
  // The session token the wall issued; empty when none is held for it.
  std::string token;
  // The owner's count of wall choices when it was read: work read under an
  // earlier choice is for a wall left since, even one chosen again.
  std::uint64_t choice = 0;
};

}  // namespace halvit
