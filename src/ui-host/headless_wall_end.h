#pragma once
// How the wall ended a headless stream, shared by the display and the file
// paths: its stop ends the mode with 0, a protocol or auth error with 2, each
// with its line on the console. The first end counts; the callbacks run on
// the signaling reader's thread, the main thread polls `code`.
#include <atomic>
#include <string>

namespace halvit {

class HeadlessWallEnd {
 public:
  void stopped();
  void protocolError(const std::string& reason, const std::string& message);
  void authError(const std::string& reason);
  // -1 while the wall has not ended the stream, else the mode's exit code.
  int code() const { return code_.load(); }
  bool ended() const { return code() >= 0; }

  // Sets the three wall callbacks of a transport or a session to this.
  template <typename Target>
  void wire(Target& target) {
    target.onStopStream = [this] { stopped(); };
    target.onProtocolError = [this](const std::string& reason, const std::string& message) {
      protocolError(reason, message);
    };
    target.onAuthError = [this](const std::string& reason) { authError(reason); };
  }

 private:
  void end(int code);
  std::atomic<int> code_{-1};
};

}  // namespace halvit
