/*
 * Supplies the interfaces and broadcast address a discovery run sends to, read from the system or
 * from a test description. The description is parsed into a scratch value that is handed on only
 * if all of it was accepted; otherwise a network without interfaces takes its place. The test
 * network lives in one process-wide slot, and both its setter and its getter take the same mutex.
 */
#include "wall/discovery_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <mutex>
#include <sstream>

namespace halvit {
namespace {

std::optional<std::uint32_t> loopbackAddress(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) return std::nullopt;
  return a.s_addr;
}

bool readTestNetwork(const std::string& text, DiscoveryTestNetwork& out) {
  out.network.limitedBroadcast.clear();
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ';')) {
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = item.substr(0, eq);
    const std::string value = item.substr(eq + 1);
    if (key == "interface") {
      const auto slash = value.find('/');
      if (slash == std::string::npos) return false;
      const auto address = loopbackAddress(value.substr(0, slash));
      in_addr mask{};
      if (!address || inet_pton(AF_INET, value.substr(slash + 1).c_str(), &mask) != 1) return false;
      out.network.interfaces.push_back({*address, mask.s_addr});
    } else if (key == "group" || key == "broadcast") {
      if (!loopbackAddress(value)) return false;
      (key == "group" ? out.group : out.network.limitedBroadcast) = value;
    } else if (key == "port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      // The end check refuses trailing text: "40123x" would otherwise pass as 40123.
      if (value.empty() || *end != '\0' || port < 1 || port > 65535) return false;
      out.port = static_cast<int>(port);
    } else {
      return false;
    }
  }
  return !out.group.empty() && out.port != 0;
}

}  // namespace

std::vector<Ipv4Interface> listIpv4Interfaces() {
  std::vector<Ipv4Interface> list;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return list;
  for (const ifaddrs* i = all; i && list.size() < kMaxDiscoveryInterfaces; i = i->ifa_next) {
    // An entry may have no address at all, so the null test must come before the family is read.
    if (!(i->ifa_flags & IFF_UP) || !i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (addr->sin_addr.s_addr == 0) continue;
    const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
    // Without a netmask the entry gets 0, which stands for no directed broadcast.
    list.push_back({addr->sin_addr.s_addr, mask ? mask->sin_addr.s_addr : 0});
  }
  freeifaddrs(all);
  return list;
}

DiscoveryNetwork systemDiscoveryNetwork() {
  DiscoveryNetwork network;
  network.interfaces = listIpv4Interfaces();
  return network;
}

DiscoveryTestNetwork parseDiscoveryTestNetwork(const std::string& text) {
  DiscoveryTestNetwork parsed;
  if (readTestNetwork(text, parsed)) return parsed;
  // Never fall back to the real network when a test meant to confine the run.
  DiscoveryTestNetwork nothing;
  nothing.group = "127.0.0.1";
  nothing.port = 1;
  nothing.network.limitedBroadcast.clear();
  return nothing;
}

namespace {

// The mutex and the slot are function-local statics, so each is built on first use, whatever the
// order in which other globals are initialised.
std::mutex& testNetworkMutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<DiscoveryTestNetwork>& testNetworkSlot() {
  static std::optional<DiscoveryTestNetwork> network;
  return network;
}

}  // namespace

void setDiscoveryTestNetwork(std::optional<DiscoveryTestNetwork> network) {
  std::lock_guard<std::mutex> lock(testNetworkMutex());
  testNetworkSlot() = std::move(network);
}

// Returns a copy made under the lock, so a later set cannot change what the caller holds.
std::optional<DiscoveryTestNetwork> discoveryTestNetwork() {
  std::lock_guard<std::mutex> lock(testNetworkMutex());
  return testNetworkSlot();
}

}  // namespace halvit
