/*
 * Holds the kept sign-ins in one list, the most recently used first, and mirrors it to a protected
 * JSON file. `load` reads the newer file, then folds in the older single token if there is one.
 * Lookups compare canonical host and port, so two spellings of one address find the same entry. A
 * change edits the list first and then rewrites the whole file through `save`, which also removes
 * the older files once the new state is stored.
 */
#include "app/token_wall.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "diagnostics/cert_pin_store.h"
#include "wall/protected_files.h"

namespace halvit {
namespace {

// Canonicalises both sides, since a wall passed in may carry another spelling than the kept
// entries.
bool sameAddress(const TokenWall& a, const TokenWall& b) {
  return canonicalHost(a.host) == canonicalHost(b.host) && a.port == b.port;
}

// A wall as the file writes it; false when `j` is not one.
bool readWall(const nlohmann::json& j, TokenWall& wall) {
  // Also turns away the discarded value of a failed parse, so `load` can pass its result straight
  // in.
  if (!j.is_object()) return false;
  const auto host = j.find("host");
  const auto port = j.find("port");
  const auto id = j.find("systemId");
  // A port written as text or as 8443.0 is not an integer here and fails the wall.
  if (host == j.end() || !host->is_string() || port == j.end() || !port->is_number_integer())
    return false;
  wall.host = canonicalHost(host->get<std::string>());
  wall.port = port->get<int>();
  // Optional: without a readable id the wall still counts, as the address alone is the key.
  if (id != j.end() && id->is_string()) wall.systemId = id->get<std::string>();
  return !wall.host.empty();
}

}  // namespace

bool isTokenWall(const TokenWall& issuer, const TokenWall& wall) {
  // One wall, however its address is spelt ("[::1]", "127.1", "[::ffff:127.0.0.1]").
  return sameAddress(issuer, wall);
}

KeptSignIns KeptSignIns::load(const TokenWall& lastWall) {
  KeptSignIns kept;
  // With exceptions off, text that is not JSON gives a discarded value, which fails `is_object`
  // and leaves the list empty.
  const nlohmann::json doc = nlohmann::json::parse(readProtectedFile(kSignInsFileName), nullptr, false);
  if (doc.is_object() && doc.contains("walls") && doc["walls"].is_array())
    for (const nlohmann::json& entry : doc["walls"]) {
      KeptSignIn signIn;
      const auto token = entry.find("token");
      if (!readWall(entry, signIn.wall) || token == entry.end() || !token->is_string() || token->empty()) continue;
      signIn.token = token->get<std::string>();
      if (const auto cert = entry.find("certSha256"); cert != entry.end() && cert->is_string())
        signIn.certSha256 = normalizeCertFingerprint(cert->get<std::string>());
      // The file lists the most recently used first, so the earlier of two entries at one address
      // wins and the limit cuts off the oldest.
      if (kept.at(signIn.wall) || kept.signIns_.size() >= kMaxWalls) continue;
      kept.signIns_.push_back(std::move(signIn));
    }
  // The older form, read for as long as it is there.
  const std::string token = readProtectedFile(kTokenFileName);
  if (token.empty()) return kept;
  KeptSignIn older;
  older.token = token;
  const nlohmann::json issuer = nlohmann::json::parse(readProtectedFile(kTokenWallFileName), nullptr, false);
  if (!readWall(issuer, older.wall)) {
    // Kept without its issuer: the wall that version used last issued it,
    // never one this run was only told of.
    older.wall = lastWall;
    older.wall.host = canonicalHost(lastWall.host);
  }
  // Returns without saving, so the older files stay for a later run that may know a host.
  if (older.wall.host.empty()) return kept;
  // A sign-in of the new form at that address is the later one.
  if (!kept.at(older.wall)) kept.signIns_.push_back(std::move(older));
  // Runs even when the newer entry won, to clear the older files. If the write fails they stay,
  // and the next load tries again.
  kept.save();
  return kept;
}

// The pointer goes into `signIns_`: inserting, erasing or rotating makes it invalid or leaves it
// on another entry.
KeptSignIn* KeptSignIns::find(const TokenWall& wall) {
  for (KeptSignIn& s : signIns_)
    if (sameAddress(s.wall, wall)) return &s;
  return nullptr;
}

const KeptSignIn* KeptSignIns::at(const TokenWall& wall) const {
  for (const KeptSignIn& s : signIns_)
    if (sameAddress(s.wall, wall)) return &s;
  return nullptr;
}

std::string KeptSignIns::tokenFor(const TokenWall& wall, const std::string& certificate) const {
  const KeptSignIn* s = at(wall);
  if (!s) return {};
  // Only two known, differing certificates withhold the token. `certificate` is compared as given,
  // so it must already be in the normalised form.
  if (!certificate.empty() && !s->certSha256.empty() && s->certSha256 != certificate) return {};
  return s->token;
}

bool KeptSignIns::keep(const TokenWall& issuer, const std::string& token, const std::string& certificate,
                       const TokenWall& inUse) {
  // Erasing before the insert keeps the rule of one entry per address.
  std::erase_if(signIns_, [&](const KeptSignIn& s) { return sameAddress(s.wall, issuer); });
  KeptSignIn signIn{issuer, token, normalizeCertFingerprint(certificate)};
  signIn.wall.host = canonicalHost(issuer.host);
  signIns_.insert(signIns_.begin(), std::move(signIn));
  // The least recently used goes; the wall in use keeps the sign-in it works with.
  while (signIns_.size() > kMaxWalls) {
    // With 33 entries the 33rd goes, or the 32nd when the 33rd is the wall in use. Stepping back
    // is valid because the list is longer than `kMaxWalls` here.
    auto last = std::prev(signIns_.end());
    if (sameAddress(last->wall, inUse)) --last;
    signIns_.erase(last);
  }
  return save();
}

void KeptSignIns::use(const TokenWall& wall) {
  const auto it = std::find_if(signIns_.begin(), signIns_.end(),
                               [&](const KeptSignIn& s) { return sameAddress(s.wall, wall); });
  // An entry already in front needs no move, which spares a file write on repeated use.
  if (it == signIns_.end() || it == signIns_.begin()) return;
  // Moves one entry to the front and keeps the order of the rest: A B C with C used becomes C A B.
  std::rotate(signIns_.begin(), it, it + 1);
  save();
}

void KeptSignIns::bind(const TokenWall& wall, const std::string& certificate) {
  KeptSignIn* s = find(wall);
  const std::string cert = normalizeCertFingerprint(certificate);
  // An empty fingerprint never wipes the one on record, and an unchanged one causes no write.
  if (!s || cert.empty() || s->certSha256 == cert) return;
  s->certSha256 = cert;
  save();
}

void KeptSignIns::noteSystemId(const TokenWall& wall) {
  KeptSignIn* s = find(wall);
  if (!s || wall.systemId.empty() || s->wall.systemId == wall.systemId) return;
  s->wall.systemId = wall.systemId;
  save();
}

bool KeptSignIns::carry(const TokenWall& from, const TokenWall& to, const std::string& certificate) {
  // Checked before anything changes, so a refused carry leaves both entries as they were.
  if (sameAddress(from, to) || find(to)) return false;
  const auto it = std::find_if(signIns_.begin(), signIns_.end(),
                               [&](const KeptSignIn& s) { return sameAddress(s.wall, from); });
  if (it == signIns_.end()) return false;
  it->wall.host = canonicalHost(to.host);
  it->wall.port = to.port;
  // A target that names no id leaves the known one in place.
  if (!to.systemId.empty()) it->wall.systemId = to.systemId;
  it->certSha256 = normalizeCertFingerprint(certificate);
  // Used now, where it is used.
  std::rotate(signIns_.begin(), it, it + 1);
  return save();
}

void KeptSignIns::forget(const TokenWall& wall) {
  std::erase_if(signIns_, [&](const KeptSignIn& s) { return sameAddress(s.wall, wall); });
  save();
}

bool KeptSignIns::save() const {
  if (signIns_.empty()) {
    // No sign-ins means no file, rather than one with an empty list.
    deleteProtectedFile(kSignInsFileName);
  } else {
    nlohmann::json walls = nlohmann::json::array();
    for (const KeptSignIn& s : signIns_)
      walls.push_back({{"host", s.wall.host},
                       {"port", s.wall.port},
                       {"systemId", s.wall.systemId},
                       {"certSha256", s.certSha256},
                       {"token", s.token}});
    // Leaving here keeps the older files, which may hold the only stored copy of a token.
    if (!writeProtectedFile(kSignInsFileName, nlohmann::json{{"walls", std::move(walls)}}.dump())) return false;
  }
  // What the older form held is in the new file now (or was forgotten): it
  // is never read back.
  deleteProtectedFile(kTokenFileName);
  deleteProtectedFile(kTokenWallFileName);
  return true;
}

}  // namespace halvit
