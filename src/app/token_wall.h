#pragma once
// The sign-ins kept across restarts: one per wall address, each the token
// that wall issued with the wall's address, the certificate the address was
// held to when it was kept and, once known, the system id the wall names.
// A token is presented only to the wall at its address, so switching to
// another wall never hands it over, and signing in to one wall never ends
// the sign-in of another. The system id is no key: a wall that changes it
// keeps its sign-in.
#include <cstddef>
#include <string>
#include <vector>

namespace halvit {

struct TokenWall {
  std::string host;
  int port = 8443;
  std::string systemId;  // what the wall last said it is; empty until read
};

// True when `wall` is at `issuer`'s address: the same host (in its one
// form) and port, whatever either names itself.
bool isTokenWall(const TokenWall& issuer, const TokenWall& wall);

struct KeptSignIn {
  TokenWall wall;  // host in its one form (canonicalHost)
  std::string token;
  // The certificate the token was kept over, lower-case hex; empty for a
  // sign-in an earlier version kept.
  std::string certSha256;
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
  // as its issuer's, or, when it names none, as the sign-in of the wall
  // that version used last (`lastWall`, from the settings; nothing when it
  // has no host either), and is kept in the new form from then on: the
  // older files go once the new one is written.
  static KeptSignIns load(const TokenWall& lastWall);

  // The token kept at `wall`'s address; empty when none, or when it was kept
  // over a certificate other than `certificate` (when that is known).
  std::string tokenFor(const TokenWall& wall, const std::string& certificate = {}) const;
  // The sign-in kept at `wall`'s address; null when none.
  const KeptSignIn* at(const TokenWall& wall) const;
  // `token`, issued over `certificate`, becomes the sign-in of `issuer`'s
  // address, in place of any kept there. Past kMaxWalls the sign-in used
  // least recently goes, never the one of `inUse` (the wall in use). False
  // when it could not be written (it is held for this run).
  bool keep(const TokenWall& issuer, const std::string& token, const std::string& certificate,
            const TokenWall& inUse);
  // The sign-in at `wall`'s address was used: the most recent from now on.
  void use(const TokenWall& wall);
  // The sign-in at `wall`'s address is held to `certificate` from now on.
  void bind(const TokenWall& wall, const std::string& certificate);
  // The wall at `wall`'s address named the system id `wall` carries.
  void noteSystemId(const TokenWall& wall);
  // The sign-in at `from`'s address goes to `to`'s (the same wall, met at
  // another address), held to `certificate`; `to` keeps its own if it has one.
  bool carry(const TokenWall& from, const TokenWall& to, const std::string& certificate);
  // Forgets the sign-in at `wall`'s address, here and in the file.
  void forget(const TokenWall& wall);
  const std::vector<KeptSignIn>& all() const { return signIns_; }

 private:
  KeptSignIn* find(const TokenWall& wall);
  bool save() const;
  std::vector<KeptSignIn> signIns_;  // the most recently used first
};

}  // namespace halvit
