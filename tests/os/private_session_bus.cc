/*
 * Runs a throwaway dbus-daemon and, on request, a gnome-keyring on it, through child processes and
 * command-line tools. The constructor changes the process environment first, so children started
 * later, dbus-send and gdbus among them, inherit the scratch home and the new bus address. The
 * destructor signals the keyring before the bus, then deletes the home.
 */
#include "os/private_session_bus.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace halvit::test {
namespace {

// A command that cannot start reads as empty output; the exit status is dropped, so callers judge
// by the text alone.
std::string runAndRead(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Asks the bus daemon, not the service, because NameHasOwner does not activate the name it asks
// about.
bool secretServiceOwned() {
  const std::string reply = runAndRead(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null");
  return reply.find("boolean true") != std::string::npos;
}

}  // namespace

PrivateSessionBus::PrivateSessionBus()
    : home_(std::filesystem::temp_directory_path() / ("halvit-bus-" + std::to_string(::getpid()))) {
  std::filesystem::remove_all(home_);
  std::filesystem::create_directories(home_ / "runtime");
  std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
  // The bus and everything it starts see only the scratch home.
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
  const std::string out = runAndRead("dbus-daemon --session --fork --print-address=1 --print-pid=1");
  // Output such as "unix:path=/x\n4242\n" gives the address before the newline and pid 4242 after
  // it. Without a newline busPid_ stays -1 and running() is false.
  const auto nl = out.find('\n');
  if (nl == std::string::npos) return;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", out.substr(0, nl).c_str(), 1);
  busPid_ = std::atoi(out.c_str() + nl + 1);
}

PrivateSessionBus::~PrivateSessionBus() {
  // The guard matters: with -1, the negated pid would be 1, the init process.
  if (keyringPid_ > 0) {
    ::kill(-keyringPid_, SIGTERM);
    ::waitpid(keyringPid_, nullptr, 0);
  }
  if (busPid_ > 0) ::kill(busPid_, SIGTERM);
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

bool PrivateSessionBus::startUnlockedKeyring(const std::string& password) {
  if (!running()) return false;
  const std::string script =
      "printf '%s' \"$1\" | exec gnome-keyring-daemon --foreground --unlock --components=secrets "
      ">/dev/null 2>&1";
  // The password travels as $1, so its quotes or spaces need no escaping; the second "sh" fills
  // $0.
  std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                             const_cast<char*>(script.c_str()), const_cast<char*>("sh"),
                             const_cast<char*>(password.c_str()), nullptr};
  // Its own process group: the shell and the daemon end together.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid, which the destructor's negative pid relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = ::posix_spawnp(&keyringPid_, "sh", nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    keyringPid_ = -1;
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (secretServiceOwned()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After a timeout keyringPid_ stays set, so the destructor still ends the daemon.
  return false;
}

bool PrivateSessionBus::lockKeyring() {
  const std::string reply = runAndRead(
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" "
      "2>&1");
  return reply.find("/org/freedesktop/secrets/collection/login") != std::string::npos;
}

}  // namespace halvit::test
