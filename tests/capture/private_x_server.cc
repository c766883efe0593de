/*
 * Starts Xvfb in a child process and learns its display number through a pipe that the child sees
 * as descriptor 3. The constructor blocks until the number's line ends, the pipe closes or a wait
 * times out. Only then is the display name set, which makeCurrent needs.
 */
#include "capture/private_x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace halvit::testing {

PrivateXServer::PrivateXServer(int width, int height, int depth) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string screen =
      std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 3);  // cleared of O_CLOEXEC by dup2
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy closed, a child that exits early ends the read loop instead of leaving
  // it to wait.
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c = 0;
  // The server writes its display number once it accepts connections.
  while (pid_ > 0 && poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
    number.push_back(c);
  close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

PrivateXServer::~PrivateXServer() { kill(); }

bool PrivateXServer::makeCurrent() const {
  return !display_.empty() && ::setenv("DISPLAY", display_.c_str(), 1) == 0;
}

void PrivateXServer::kill() {
  // Passing -1 to ::kill would signal every process this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace halvit::testing
