#pragma once
// TCP on 127.0.0.1 (or ::1) at ports the kernel picks, for the tests' servers.

namespace halvit::test {

struct LoopbackListener {
  int fd = -1;  // -1 when the socket could not be made, bound or put to listen
  int port = 0;
};

// A close-on-exec socket listening on 127.0.0.1 at a free port; on ::1 alone
// when `ipv6`, for a wall at an IPv6 address.
LoopbackListener listenOnLoopback(int backlog = 64, bool ipv6 = false);
// The same on another address of 127.0.0.0/8 ("127.0.0.2") and, when `port`
// is not 0, at that port: a wall that takes over the address another had.
LoopbackListener listenOnLoopbackAt(const char* ipv4, int port, int backlog = 64);

// Whether ::1 can be bound here: a container may run with IPv6 switched off.
bool ipv6LoopbackAvailable();

// A loopback port with nothing listening on it (connections are refused).
int unusedLoopbackPort();

}  // namespace halvit::test
