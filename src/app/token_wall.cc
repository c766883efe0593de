#include "app/token_wall.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "diagnostics/cert_pin_store.h"
#include "wall/protected_files.h"

namespace halvit {
namespace {

bool sameAddress(const TokenWall& a, const TokenWall& b) {
  return canonicalHost(a.host) == canonicalHost(b.host) && a.port == b.port;
}

// A wall as the file writes it; false when `j` is not one.
bool readWall(const nlohmann::json& j, TokenWall& wall) {
  if (!j.is_object()) return false;
  const auto host = j.find("host");
  const auto port = j.find("port");
  const auto id = j.find("systemId");
  if (host == j.end() || !host->is_string() || port == j.end() || !port->is_number_integer())
    return false;
  wall.host = canonicalHost(host->get<std::string>());
  wall.port = port->get<int>();
  if (id != j.end() && id->is_string()) wall.systemId = id->get<std::string>();
  return !wall.host.empty();
}

}  // namespace

bool isTokenWall(const TokenWall& issuer, const TokenWall& wall) {
  // One wall, however its address is spelt ("[::1]", "127.1", "[::ffff:127.0.0.1]").
  if (!sameAddress(issuer, wall)) return false;
  return issuer.systemId.empty() || wall.systemId.empty() || issuer.systemId == wall.systemId;
}

KeptSignIns KeptSignIns::load(const TokenWall& startWall) {
  KeptSignIns kept;
  const nlohmann::json doc = nlohmann::json::parse(readProtectedFile(kSignInsFileName), nullptr, false);
  if (doc.is_object() && doc.contains("walls") && doc["walls"].is_array())
    for (const nlohmann::json& entry : doc["walls"]) {
      KeptSignIn signIn;
      const auto token = entry.find("token");
      if (!readWall(entry, signIn.wall) || token == entry.end() || !token->is_string() || token->empty()) continue;
      signIn.token = token->get<std::string>();
      if (kept.issuerAt(signIn.wall) || kept.signIns_.size() >= kMaxWalls) continue;
      kept.signIns_.push_back(std::move(signIn));
    }
  // The older form, read for as long as it is there.
  const std::string token = readProtectedFile(kTokenFileName);
  if (token.empty()) return kept;
  KeptSignIn older;
  older.token = token;
  const nlohmann::json issuer = nlohmann::json::parse(readProtectedFile(kTokenWallFileName), nullptr, false);
  if (!readWall(issuer, older.wall)) {
    // Kept without its issuer: the wall this run starts with issued it.
    older.wall = startWall;
    older.wall.host = canonicalHost(startWall.host);
  }
  if (older.wall.host.empty()) return kept;
  // A sign-in of the new form at that address is the later one.
  if (!kept.issuerAt(older.wall)) kept.signIns_.push_back(std::move(older));
  kept.save();
  return kept;
}

std::string KeptSignIns::tokenFor(const TokenWall& wall) const {
  const TokenWall* issuer = issuerAt(wall);
  if (!issuer || !isTokenWall(*issuer, wall)) return {};
  for (const KeptSignIn& s : signIns_)
    if (&s.wall == issuer) return s.token;
  return {};
}

const TokenWall* KeptSignIns::issuerAt(const TokenWall& wall) const {
  for (const KeptSignIn& s : signIns_)
    if (sameAddress(s.wall, wall)) return &s.wall;
  return nullptr;
}

bool KeptSignIns::keep(const TokenWall& issuer, const std::string& token) {
  std::erase_if(signIns_, [&](const KeptSignIn& s) { return sameAddress(s.wall, issuer); });
  KeptSignIn signIn{issuer, token};
  signIn.wall.host = canonicalHost(issuer.host);
  signIns_.insert(signIns_.begin(), std::move(signIn));
  if (signIns_.size() > kMaxWalls) signIns_.resize(kMaxWalls);
  return save();
}

void KeptSignIns::learnSystemId(const TokenWall& wall) {
  for (KeptSignIn& s : signIns_)
    if (sameAddress(s.wall, wall) && s.wall.systemId.empty() && !wall.systemId.empty()) {
      s.wall.systemId = wall.systemId;
      save();
    }
}

void KeptSignIns::forget(const TokenWall& wall) {
  std::erase_if(signIns_, [&](const KeptSignIn& s) { return sameAddress(s.wall, wall); });
  save();
}

bool KeptSignIns::save() const {
  if (signIns_.empty()) {
    deleteProtectedFile(kSignInsFileName);
  } else {
    nlohmann::json walls = nlohmann::json::array();
    for (const KeptSignIn& s : signIns_)
      walls.push_back({{"host", s.wall.host}, {"port", s.wall.port}, {"systemId", s.wall.systemId}, {"token", s.token}});
    if (!writeProtectedFile(kSignInsFileName, nlohmann::json{{"walls", std::move(walls)}}.dump())) return false;
  }
  // What the older form held is in the new file now (or was forgotten): it
  // is never read back.
  deleteProtectedFile(kTokenFileName);
  deleteProtectedFile(kTokenWallFileName);
  return true;
}

}  // namespace halvit
