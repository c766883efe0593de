#pragma once
// A D-Bus session bus of the test's own, with a scratch home, so a test can
// meet a Secret Service in a known state without touching the bus that
// other tests share. Must be made before anything in the process opens the
// session bus: it points DBUS_SESSION_BUS_ADDRESS at itself.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace halvit::test {

class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool running() const { return busPid_ > 0; }

  // Starts gnome-keyring's Secret Service on the bus with a login keyring
  // unlocked by `password`; true once it owns the service name.
  bool startUnlockedKeyring(const std::string& password);
  // Locks the login keyring again (as after a screen lock); true when done.
  bool lockKeyring();

 private:
  std::filesystem::path home_;
  pid_t busPid_ = -1;
  pid_t keyringPid_ = -1;
};

}  // namespace halvit::test
