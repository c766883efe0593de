/*
 * Sends a discovery probe over UDP and gathers the walls' answers. discover() fills the options
 * from its arguments, the pinned keys and the test network, then hands them to run(). There one
 * random nonce ties the probe to its offers: a single loop sends the rounds and reads the sockets,
 * and offers that pass the size, format and nonce checks go to OfferIntake, to be merged after the
 * sockets are closed. tryStartRun() stands apart: run() does not consult it, so a caller that
 * wants the rate limit asks first.
 */
#include "wall/discovery_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <mutex>

#include "diagnostics/page_text.h"
#include "wall/client_settings.h"
#include "wall/discovery_crypto.h"
#include "wall/discovery_wire.h"

namespace halvit {
namespace {

// The steady clock keeps a change of the system time from stretching a run or the rate limit; only
// differences between values mean anything.
std::int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Holds the descriptor without owning it: copies share it, and run() closes it once after
// listening.
struct ProbeSocket {
  int fd = -1;
  Ipv4Interface interface;
};

int openProbeSocket(const Ipv4Interface& i) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Failures of these three settings only cost some destinations.
  const int on = 1;
  const unsigned char ttl = 1;  // multicast stays on the local link
  in_addr out{};
  out.s_addr = i.address;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one. Answers sent to the probe's source address
  // return to this socket, which tells run() the interface they belong to.
  local.sin_addr.s_addr = i.address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns how many datagrams the kernel accepted, at most three per socket; a failed send is
// simply not counted.
int sendRound(const std::vector<ProbeSocket>& sockets, const std::string& probe, std::uint16_t port,
              const std::optional<std::uint32_t>& group, const std::optional<std::uint32_t>& limited) {
  int sent = 0;
  const auto sendTo = [&](int fd, std::uint32_t address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    if (::sendto(fd, probe.data(), probe.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) >
        0)
      ++sent;
  };
  for (const auto& s : sockets) {
    if (group) sendTo(s.fd, *group);
    if (s.interface.netmask != 0) sendTo(s.fd, s.interface.address | ~s.interface.netmask);
    if (limited) sendTo(s.fd, *limited);
  }
  return sent;
}

std::optional<std::uint32_t> ipv4(const std::string& text) {
  in_addr a{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a.s_addr;
}

}  // namespace

DiscoveryResult DiscoveryClient::discover(int port, const std::string& group, const std::string& siteKey) {
  DiscoveryOptions options;
  options.port = port;
  options.group = group;
  options.siteKey = siteKey;
  // An empty string means no pinned key, whether the wall is unknown or its entry has none.
  options.pinnedKeyLookup = [](const std::string& systemId) {
    KnownSystem k;
    return findKnownSystem(systemId, k) ? k.signPubKey : std::string();
  };
  if (auto test = discoveryTestNetwork()) {
    options.port = test->port;
    options.group = test->group;
    options.network = std::move(test->network);
  }
  return run(options);
}

DiscoveryResult DiscoveryClient::run(const DiscoveryOptions& options) {
  DiscoveryResult result;
  // The range is checked before the cast, which would otherwise wrap: 70000 would become 4464.
  const std::uint16_t port =
      static_cast<std::uint16_t>(options.port < 1 || options.port > 65535 ? kDiscoveryPort : options.port);
  // A group that is not a dotted IPv4 address leaves this empty; multicast is then skipped and the
  // broadcasts still go out.
  const auto group = ipv4(options.group.empty() ? std::string(kDiscoveryGroup) : options.group);

  std::array<std::uint8_t, 16> nonceBytes;
  if (!randomBytes(nonceBytes.data(), nonceBytes.size())) {
    result.failed = true;
    result.error = pageText("could not generate a discovery nonce");
    return result;
  }
  DiscoveryProbe probe;
  probe.nonce = base64UrlEncode(nonceBytes.data(), nonceBytes.size());
  if (!options.clientKind.empty()) probe.kind = options.clientKind;
  // The proof is computed over this run's nonce, so the nonce must be set first.
  if (!options.siteKey.empty()) probe.siteAuth = siteAuthProof(options.siteKey, probe.nonce);
  const std::string probeText = buildDiscoveryProbe(probe);

  const DiscoveryNetwork network = options.network ? *options.network : systemDiscoveryNetwork();
  const auto limited = ipv4(network.limitedBroadcast);
  std::vector<ProbeSocket> sockets;
  for (const auto& i : network.interfaces) {
    // The limit counts opened sockets, so an interface whose socket fails uses up no place.
    if (sockets.size() == kMaxDiscoveryInterfaces) break;
    const int fd = openProbeSocket(i);
    if (fd >= 0) sockets.push_back({fd, i});
  }
  if (sockets.empty()) {
    result.failed = true;
    result.error = pageText("no usable network interface");
    return result;
  }
  result.interfaces = static_cast<int>(sockets.size());

  OfferIntake kept;
  std::vector<pollfd> fds;
  // Kept in the order of `sockets`: the loop below uses one index for both.
  for (const auto& s : sockets) fds.push_back({s.fd, POLLIN, 0});
  std::array<std::uint8_t, kMaxOfferBytes> buffer;
  std::size_t roundsSent = 0;
  const std::int64_t start = monotonicMs();
  std::int64_t elapsed = 0;
  // With rounds at 0, 250 and 750 ms, a pass at 800 ms that has sent only the first sends the
  // other two together.
  while (elapsed <= kDiscoveryListenMs) {
    // A late pass sends every round that has come due.
    while (roundsSent < std::size(kDiscoveryRoundsMs) && elapsed >= kDiscoveryRoundsMs[roundsSent]) {
      result.probesSent += sendRound(sockets, probeText, port, group, limited);
      ++roundsSent;
    }
    // The 50 ms limit keeps a quiet network from holding up the next round or the end of the run.
    if (::poll(fds.data(), fds.size(), 50) > 0) {
      for (std::size_t k = 0; k < fds.size(); ++k) {
        // One datagram is read per ready socket and pass; if more wait, the next poll returns at
        // once.
        if (!(fds[k].revents & POLLIN)) continue;
        // MSG_TRUNC gives the datagram's whole length: a longer one is no offer.
        const ssize_t n = ::recv(fds[k].fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (n <= 0) continue;
        // Must come before parsing: n may exceed the bytes actually stored in the buffer.
        if (static_cast<std::size_t>(n) > buffer.size()) {
          ++result.offersRejected;
          ++result.rejectedOversized;
          continue;
        }
        ReceivedOffer r;
        if (!parseDiscoveryOffer(buffer.data(), static_cast<std::size_t>(n), r.offer)) {
          ++result.offersRejected;
          ++result.rejectedMalformed;
          continue;
        }
        // Counts each offer that parses, so one with a foreign nonce appears in both the received
        // and the rejected totals.
        ++result.offersReceived;
        if (r.offer.nonce != probe.nonce) {
          ++result.offersRejected;  // an answer to another run's probe, or a replay
          ++result.rejectedOtherRun;
          continue;
        }
        r.interfaceAddress = sockets[k].interface.address;
        r.interfaceNetmask = sockets[k].interface.netmask;
        r.elapsedMs = monotonicMs() - start;
        kept.take(std::move(r));
      }
    }
    elapsed = monotonicMs() - start;
  }
  for (const auto& s : sockets) ::close(s.fd);

  result.offersDropped = kept.dropped();
  result.wallsLeftOut = kept.wallsLeftOut();
  result.systems = mergeDiscoveryOffers(kept.offers(), options.pinnedKeyLookup);
  return result;
}

bool DiscoveryClient::tryStartRun() { return tryStartRun(monotonicMs()); }

// The first call is allowed whatever the time. A refusal leaves the stamp alone: after a run
// allowed at 10000, 12000 is refused and 15000 allowed.
bool DiscoveryClient::tryStartRun(std::int64_t nowMs) {
  static std::mutex mu;
  static std::optional<std::int64_t> lastAllowed;
  std::lock_guard<std::mutex> lock(mu);
  if (lastAllowed && nowMs - *lastAllowed < kDiscoveryMinIntervalMs) return false;
  lastAllowed = nowMs;
  return true;
}

}  // namespace halvit
