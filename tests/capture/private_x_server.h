#pragma once
// An X server of a test's own (Xvfb on a free display number, one screen of
// the given depth, no window manager), for faults the shared test display
// must not suffer: a server that goes away, a depth the tests' server lacks.
// The destructor ends it if it still runs.
#include <sys/types.h>

#include <string>

namespace halvit::testing {

class PrivateXServer {
 public:
  PrivateXServer(int width, int height, int depth);
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // ":N", empty when the server did not start.
  const std::string& display() const { return display_; }
  // Points this process's later X connections ($DISPLAY) at the server;
  // false when it did not start.
  bool makeCurrent() const;
  // Ends the server at once (SIGKILL) and reaps it.
  void kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace halvit::testing
