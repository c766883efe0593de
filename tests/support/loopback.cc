#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

LoopbackListener listenOnLoopback(int backlog, bool ipv6) {
  LoopbackListener listener;
  listener.fd = boundLoopbackSocket(listener.port, ipv6);
  if (listener.fd >= 0 && ::listen(listener.fd, backlog) != 0) {
    ::close(listener.fd);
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

int unusedLoopbackPort() {
  int port = 0;
  const int fd = boundLoopbackSocket(port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace halvit::test
