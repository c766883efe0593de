/*
 * Finds whether two version ranges share a version and, when they don't, which side the user has
 * to update. What a wall announces is first turned into a valid range, then compared with the
 * client's constants. The result starts out compatible and gets a reason and a message only on a
 * mismatch.
 */
#include "stream/protocol_version.h"

#include <algorithm>

namespace halvit {

std::string formatProtocolRange(const ProtocolRange& range) {
  if (range.min == range.max) return "v" + std::to_string(range.min);
  return "v" + std::to_string(range.min) + "-v" + std::to_string(range.max);
}

ProtocolCompatibility checkProtocolCompatibility(const ProtocolRange& server,
                                                 const ProtocolRange& client,
                                                 const std::string& serverName,
                                                 const std::string& clientName) {
  ProtocolCompatibility result;
  if (std::min(server.max, client.max) >= std::max(server.min, client.min)) return result;
  result.compatible = false;
  const std::string detail = " (protocol " + formatProtocolRange(server) + " vs " +
                             formatProtocolRange(client) + ").";
  // Ordered ranges without overlap leave two cases: the server lies wholly below the client or
  // wholly above it.
  if (server.max < client.min) {
    result.reason = "protocol_too_old";
    result.message = "This " + serverName + " is too old for this " + clientName + detail +
                     " Update the " + serverName + ".";
  } else {
    result.reason = "protocol_too_new";
    result.message = "This " + serverName + " is newer than this " + clientName + detail +
                     " Update the " + clientName + ".";
  }
  return result;
}

ProtocolCompatibility checkSourceProtocol(int version, int minVersion) {
  if (version <= 0) version = 1;
  // A wall announcing just version 3 becomes 3-3, too new for 1-2; one announcing nothing becomes
  // 1-1 and passes.
  if (minVersion <= 0 || minVersion > version) minVersion = version;
  return checkProtocolCompatibility({minVersion, version}, {kClientProtocolMin, kClientProtocolMax},
                                    kWallPartyName, kClientPartyName);
}

}  // namespace halvit
