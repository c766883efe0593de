#pragma once
// The login session's state and display-change notices: logind's record of
// this session where logind runs, and RandR screen-change events from the X
// server.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace halvit::os {

struct LoginSessionState {
  bool known = false;   // a logind record for this session was read
  bool active = true;   // the session owns its seat now
  bool remote = false;  // the session came in over the network
};

// Reads logind's record of `sessionId` under `sessionsDir` (the files under
// /run/systemd/sessions: ACTIVE=, REMOTE=, STATE=). Unknown (console) when
// there is no such record.
LoginSessionState readLoginSession(const std::filesystem::path& sessionsDir,
                                   const std::string& sessionId);
// This process's session: $XDG_SESSION_ID, else the one in /proc/self/sessionid
// when logind runs; unknown otherwise.
LoginSessionState currentLoginSession();

// Waits for screen changes of the X server (RandR) with a bounded wait, so
// its owner can also look at other things now and then. One thread uses it.
class ScreenChangeWatch {
 public:
  // Null when no X display can be opened.
  static std::unique_ptr<ScreenChangeWatch> open();
  ~ScreenChangeWatch();
  // Waits at most `timeoutMs` (or until wake); true when a screen change
  // arrived.
  bool wait(int timeoutMs);
  // Ends a wait from another thread.
  void wake();

 private:
  struct Impl;
  explicit ScreenChangeWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvit::os
