#pragma once
// The wall that issued the session token: its address and, once known, its
// system id. The token is presented only to that wall, so switching to
// another wall, or to a reinstalled one at the same address, never hands the
// token over.
#include <string>

namespace halvit {

struct TokenWall {
  std::string host;
  int port = 8443;
  std::string systemId;  // empty until the wall's configuration was read
};

// True when `wall` is `issuer`: the same host (in its one form) and port,
// and the same system id when both are known.
bool isTokenWall(const TokenWall& issuer, const TokenWall& wall);

// Kept beside the token file, as a small JSON object.
inline constexpr char kTokenWallFileName[] = "tokenWall";
// The stored issuer; an empty host when none is stored or it cannot be read.
TokenWall loadTokenWall();
bool saveTokenWall(const TokenWall& wall);

}  // namespace halvit
