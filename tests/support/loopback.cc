#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvit::test {

namespace {

// Binds a fresh socket to 127.0.0.1:0; fills `port` from the kernel's pick.
int boundLoopbackSocket(int& port) {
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

LoopbackListener listenOnLoopback(int backlog) {
  LoopbackListener listener;
  listener.fd = boundLoopbackSocket(listener.port);
  if (listener.fd >= 0 && ::listen(listener.fd, backlog) != 0) {
    ::close(listener.fd);
    listener = {};
  }
  return listener;
}

int unusedLoopbackPort() {
  int port = 0;
  const int fd = boundLoopbackSocket(port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace halvit::test
