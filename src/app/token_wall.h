#pragma once
// The sign-ins kept across restarts: one per wall address, each the token
// that wall issued with the wall's address and, once known, its system id.
// A token is presented only to the wall at its address, so switching to
// another wall, or to a reinstalled one at the same address, never hands it
// over, and signing in to one wall never ends the sign-in of another.
#include <cstddef>
#include <string>
#include <vector>

namespace halvit {

struct TokenWall {
  std::string host;
  int port = 8443;
  std::string systemId;  // empty until the wall's configuration was read
};

// True when `wall` is `issuer`: the same host (in its one form) and port,
// and the same system id when both are known.
bool isTokenWall(const TokenWall& issuer, const TokenWall& wall);

struct KeptSignIn {
  TokenWall wall;  // host in its one form (canonicalHost)
  std::string token;
};

// The protected file that holds them, as a small JSON object.
inline constexpr char kSignInsFileName[] = "signIns";
// The older form, one sign-in: the token in "token" (kTokenFileName) and
// its issuer beside it in this one.
inline constexpr char kTokenWallFileName[] = "tokenWall";

// Not locked: its owner guards it.
class KeptSignIns {
 public:
  static constexpr std::size_t kMaxWalls = 32;

  // What the protected files hold. A sign-in kept in the older form is read
  // as its issuer's, or as `startWall`'s when it names none (nothing when
  // that has no host either), and is kept in the new form from then on:
  // the older files go once the new one is written.
  static KeptSignIns load(const TokenWall& startWall);

  // The token kept at `wall`'s address when its issuer is `wall`; else empty.
  std::string tokenFor(const TokenWall& wall) const;
  // The issuer kept at `wall`'s address, whatever its system id; null when none.
  const TokenWall* issuerAt(const TokenWall& wall) const;
  // `token` becomes the sign-in of `issuer`'s address, in place of any kept
  // there; false when it could not be written (it is held for this run).
  bool keep(const TokenWall& issuer, const std::string& token);
  // The issuer at `wall`'s address learns its system id; written when it changed.
  void learnSystemId(const TokenWall& wall);
  // Forgets the sign-in at `wall`'s address, here and in the file.
  void forget(const TokenWall& wall);
  const std::vector<KeptSignIn>& all() const { return signIns_; }

 private:
  bool save() const;
  std::vector<KeptSignIn> signIns_;  // the most recently kept first
};

}  // namespace halvit
