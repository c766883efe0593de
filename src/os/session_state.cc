/*
 * Reads the login session's state from logind's record and waits for RandR changes on an X
 * connection. currentLoginSession picks the session id and leaves the parsing to readLoginSession.
 * A watch is built by open, which makes the connection and a pipe; wait polls both, so wake can
 * end it from another thread by writing to the pipe.
 */
#include "os/session_state.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "os/x11_internal.h"

namespace halvit::os {

LoginSessionState readLoginSession(const std::filesystem::path& sessionsDir,
                                   const std::string& sessionId) {
  LoginSessionState state;
  // An empty id would make the path the directory itself, so it gets the defaults.
  if (sessionId.empty()) return state;
  std::ifstream in(sessionsDir / sessionId);
  if (!in) return state;
  state.known = true;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    // ACTIVE sets the flag and STATE can only clear it, so ACTIVE must come first: ACTIVE=1
    // followed by STATE=closing gives inactive.
    if (key == "ACTIVE") state.active = value == "1";
    else if (key == "STATE") state.active = state.active && value != "online" && value != "closing";
    else if (key == "REMOTE") state.remote = value == "1";
  }
  return state;
}

LoginSessionState currentLoginSession() {
  const std::filesystem::path sessions = "/run/systemd/sessions";
  std::string id;
  if (const char* env = std::getenv("XDG_SESSION_ID"); env && *env) id = env;
  if (id.empty()) {
    std::ifstream in("/proc/self/sessionid");
    std::string audit;
    // 4294967295 means "no audit session".
    if (in >> audit && audit != "4294967295") id = audit;
  }
  return readLoginSession(sessions, id);
}

struct ScreenChangeWatch::Impl {
  Display* display = nullptr;
  int randrEvent = 0;
  int wakePipe[2] = {-1, -1};
  // Also cleans up after an open that gave up halfway: null and -1 mark what was never acquired.
  ~Impl() {
    if (display) x11::closeDisplay(display);
    if (wakePipe[0] >= 0) close(wakePipe[0]);
    if (wakePipe[1] >= 0) close(wakePipe[1]);
  }
};

ScreenChangeWatch::ScreenChangeWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenChangeWatch::~ScreenChangeWatch() = default;

std::unique_ptr<ScreenChangeWatch> ScreenChangeWatch::open() {
  auto impl = std::make_unique<Impl>();
  impl->display = x11::openDisplay();
  if (!impl->display || pipe2(impl->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  int errorBase = 0;
  if (XRRQueryExtension(impl->display, &impl->randrEvent, &errorBase)) {
    XRRSelectInput(impl->display, DefaultRootWindow(impl->display),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  } else {
    // No event matches from here on, so wait reports no change.
    impl->randrEvent = -1;
  }
  XFlush(impl->display);
  return std::unique_ptr<ScreenChangeWatch>(new ScreenChangeWatch(std::move(impl)));
}

bool ScreenChangeWatch::wait(int timeoutMs) {
  Display* display = impl_->display;
  auto takeEvents = [&] {
    bool changed = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (impl_->randrEvent >= 0 && (event.type == impl_->randrEvent + RRScreenChangeNotify ||
                                     event.type == impl_->randrEvent + RRNotify)) {
        XRRUpdateConfiguration(&event);
        changed = true;
      }
    }
    return changed;
  };
  // Events already in Xlib's queue are invisible to a poll on the socket, so the queue is emptied
  // before sleeping.
  if (takeEvents()) return true;
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {impl_->wakePipe[0], POLLIN, 0}};
  poll(fds, 2, timeoutMs);
  char drain[16];
  // The pipe does not block, so this ends once it is empty; several wakes merge into one.
  while (read(impl_->wakePipe[0], drain, sizeof(drain)) > 0) {
  }
  return takeEvents();
}

// The byte stays until a wait drains it, so a wake that comes early still ends the next poll at
// once.
void ScreenChangeWatch::wake() {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(impl_->wakePipe[1], &byte, 1);
}

}  // namespace halvit::os
