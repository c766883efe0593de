#include "app/token_wall.h"

#include <nlohmann/json.hpp>

#include "diagnostics/cert_pin_store.h"
#include "wall/protected_files.h"

namespace halvit {

bool isTokenWall(const TokenWall& issuer, const TokenWall& wall) {
  // One wall, however its address is spelt ("[::1]", "127.1", "[::ffff:127.0.0.1]").
  if (canonicalHost(issuer.host) != canonicalHost(wall.host) || issuer.port != wall.port) return false;
  return issuer.systemId.empty() || wall.systemId.empty() || issuer.systemId == wall.systemId;
}

TokenWall loadTokenWall() {
  TokenWall wall;
  const nlohmann::json j =
      nlohmann::json::parse(readProtectedFile(kTokenWallFileName), nullptr, false);
  if (!j.is_object()) return wall;
  const auto host = j.find("host");
  const auto port = j.find("port");
  const auto id = j.find("systemId");
  if (host == j.end() || !host->is_string() || port == j.end() || !port->is_number_integer())
    return wall;
  wall.host = host->get<std::string>();
  wall.port = port->get<int>();
  if (id != j.end() && id->is_string()) wall.systemId = id->get<std::string>();
  return wall;
}

bool saveTokenWall(const TokenWall& wall) {
  const nlohmann::json j = {{"host", wall.host}, {"port", wall.port}, {"systemId", wall.systemId}};
  return writeProtectedFile(kTokenWallFileName, j.dump());
}

}  // namespace halvit
