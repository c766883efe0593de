#pragma once
// Whether the wall's signaling protocol range overlaps the client's, and the
// reason and sentence for the user when it does not.
#include <string>

namespace halvit {

inline constexpr int kClientProtocolMin = 1;
inline constexpr int kClientProtocolMax = 2;

inline constexpr char kWallPartyName[] = "Halvit Deck System";
inline constexpr char kClientPartyName[] = "source client";

struct ProtocolRange {
  int min = 0;
  int max = 0;
};

struct ProtocolCompatibility {
  bool compatible = true;
  std::string reason;   // "protocol_too_old", "protocol_too_new", or empty
  std::string message;  // empty when compatible
};

// "v<n>" when min equals max, else "v<min>-v<max>".
std::string formatProtocolRange(const ProtocolRange& range);

ProtocolCompatibility checkProtocolCompatibility(const ProtocolRange& server,
                                                 const ProtocolRange& client,
                                                 const std::string& serverName,
                                                 const std::string& clientName);

// The wall's announced version and minimum (0 or less = not announced),
// clamped, against the client's range.
ProtocolCompatibility checkSourceProtocol(int version, int minVersion);

}  // namespace halvit
