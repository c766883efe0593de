/*
 * Opens the TCP sockets on loopback that the tests' servers listen on. Each path binds first and
 * then asks the kernel with getsockname which port it got, so callers learn the port without
 * choosing one. On failure the descriptor is closed here and -1 is left in its place; on success a
 * listener's descriptor belongs to the caller.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace halvit::test {

namespace {

// Binds a fresh socket to [::1]:0, IPv6 only.
int boundIpv6LoopbackSocket(int& port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int only = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof addr;
  // The zeroed address asks for port 0, meaning any free one; getsockname then writes the chosen
  // port into the same struct. `port` is left alone on failure.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin6_port);
  return fd;
}

// Binds a fresh socket to 127.0.0.1:0; fills `port` from the kernel's pick.
int boundLoopbackSocket(int& port, bool ipv6 = false) {
  if (ipv6) return boundIpv6LoopbackSocket(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

LoopbackListener listenOnLoopbackAt(const char* ipv4, int port, int backlog) {
  LoopbackListener listener;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Never off the loopback network, whatever a test asks.
  if (inet_pton(AF_INET, ipv4, &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) return listener;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return listener;
  // The port a stopped wall listened on is free again at once.
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return listener;
  }
  // Set only once the socket is listening, so each early return hands back fd -1 and port 0.
  listener.fd = fd;
  listener.port = ntohs(addr.sin_port);
  return listener;
}

LoopbackListener listenOnLoopback(int backlog, bool ipv6) {
  LoopbackListener listener;
  listener.fd = boundLoopbackSocket(listener.port, ipv6);
  if (listener.fd >= 0 && ::listen(listener.fd, backlog) != 0) {
    ::close(listener.fd);
    // The port was already filled in by the bind; resetting both fields keeps a closed descriptor
    // from being handed out.
    listener = {};
  }
  return listener;
}

bool ipv6LoopbackAvailable() {
  int port = 0;
  const int fd = boundLoopbackSocket(port, true);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Binds to learn a free port but never listens, then releases it. Returns 0 when no socket could
// be bound.
int unusedLoopbackPort() {
  int port = 0;
  const int fd = boundLoopbackSocket(port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace halvit::test
