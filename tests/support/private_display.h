#pragma once
// A private virtual display for one test process, so windows a test opens
// cover no other test's screen; GTK and xdotool in this process use it.
#include <sys/types.h>

#include <string>

namespace halvit::testing {

class PrivateDisplay {
 public:
  // Starts Xvfb with one screen of the given size and points DISPLAY at it.
  explicit PrivateDisplay(const std::string& screen = "1024x768x24");
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  bool ok() const { return !display_.empty(); }

 private:
  pid_t pid_ = -1;
  int readEnd_ = -1;
  std::string display_;
};

// The standard output of a shell command, without trailing blanks.
std::string shellOutput(const std::string& command);

}  // namespace halvit::testing
