#pragma once
// Where a discovery run probes: the local IPv4 interfaces and the limited
// broadcast address. A run can be handed another set, which is how tests
// keep discovery on loopback.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvit {

struct Ipv4Interface {
  std::uint32_t address = 0;  // network byte order
  std::uint32_t netmask = 0;  // network byte order; 0 means no directed broadcast
};

struct DiscoveryNetwork {
  std::vector<Ipv4Interface> interfaces;
  // Sent to besides the group and each directed broadcast; empty for none.
  std::string limitedBroadcast = "255.255.255.255";
};

inline constexpr std::size_t kMaxDiscoveryInterfaces = 64;

// Every interface that is up with a non-zero IPv4 address (loopback
// included), in the system's order, at most kMaxDiscoveryInterfaces.
std::vector<Ipv4Interface> listIpv4Interfaces();
// The machine's own interfaces and the limited broadcast.
DiscoveryNetwork systemDiscoveryNetwork();

// Test seam: a network that confines every run of the process to loopback,
// described as, e.g.,
//   "interface=127.0.0.1/255.0.0.0;group=127.0.0.2;port=40123;broadcast=127.0.0.3"
// ("interface" may repeat; "broadcast" replaces the limited broadcast and
// without it none is sent). Only 127.0.0.0/8 addresses are taken: a text
// that names any other, or cannot be read, gives a network without
// interfaces, so nothing is sent at all. Set only by tests and the test
// build of the program; the program a user runs never reads it.
struct DiscoveryTestNetwork {
  DiscoveryNetwork network;
  std::string group;
  int port = 0;
};
DiscoveryTestNetwork parseDiscoveryTestNetwork(const std::string& text);
// Process-wide; nothing restores the real network.
void setDiscoveryTestNetwork(std::optional<DiscoveryTestNetwork> network);
std::optional<DiscoveryTestNetwork> discoveryTestNetwork();

}  // namespace halvit
