/*
 * Guards one running program with an flock on a lock file and carries requests to it over a Unix
 * socket beside that file. acquire and knock build the same base path from folder, name, user id
 * and session, so both sides meet at the same files. The lock alone decides who is first; the
 * socket is made only after it is held. Queued connections reach the callback once watchKnocks has
 * put the socket on the GLib loop.
 */
#include "os/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "os/environment.h"

namespace halvit::os {

namespace {

// The user's private runtime folder: XDG_RUNTIME_DIR when it is ours, else a
// folder of our own under /tmp that only this user can enter.
std::string runtimeFolder() {
  const uid_t uid = ::getuid();
  struct stat st {};
  if (const auto dir = getEnvNonEmpty("XDG_RUNTIME_DIR");
      dir && ::stat(dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid)
    return *dir;
  const std::string dir = "/tmp/halvit-deck-" + std::to_string(uid);
  ::mkdir(dir.c_str(), 0700);
  // The mkdir result is ignored because the folder may already exist; this check decides instead.
  // lstat rejects a symlink of that name, and any group or other bit fails: 0755 & 077 leaves 055.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
      (st.st_mode & 077) != 0)
    return "";
  return dir;
}

// The login session: logind's id, else the kernel's audit session.
std::string loginSession() {
  if (const auto id = getEnvNonEmpty("XDG_SESSION_ID")) return *id;
  std::ifstream in("/proc/self/sessionid");
  std::string id;
  // 4294967295 is -1 as an unsigned 32-bit number, the kernel's mark for no audit session.
  if (in >> id && id != "4294967295") return id;
  return "";
}

std::string basePath(const std::string& name) {
  const std::string folder = runtimeFolder();
  if (folder.empty()) return "";
  const std::string session = loginSession();
  // Name "deck", user 1000 and session "2" give "<folder>/deck.1000.2"; without a session the last
  // part is dropped.
  return folder + "/" + name + "." + std::to_string(::getuid()) + (session.empty() ? "" : "." + session);
}

bool socketAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, so the zeroed buffer always ends in a NUL.
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

}  // namespace

struct SingleInstance::Listener {
  int fd = -1;
  std::string path;
  unsigned watch = 0;
  std::function<void()> onKnock;

  ~Listener() {
    // The source goes before the descriptor is closed, so the loop never polls a closed one.
    if (watch) g_source_remove(watch);
    ::unlink(path.c_str());
    ::close(fd);
  }

  static gboolean onReadable(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<Listener*>(data);
    // The socket is non-blocking, so accept fails once the queue is empty and ends the loop.
    // Several waiting knocks lead to one callback.
    bool knocked = false;
    // Only this user can reach the socket; a connection is the whole request.
    for (int client; (client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ::close(client);
      knocked = true;
    }
    if (knocked && self->onKnock) self->onKnock();
    return G_SOURCE_CONTINUE;
  }
};

std::string SingleInstance::lockPath(const std::string& name) {
  const std::string base = basePath(name);
  return base.empty() ? "" : base + ".lock";
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& name, Outcome* outcome,
                                                        std::string* error) {
  const std::string base = basePath(name);
  if (base.empty()) {
    *outcome = Outcome::unguarded;
    if (error) *error = "no private runtime folder";
    return nullptr;
  }
  // The lock belongs to this open descriptor and ends when it is closed. The file itself stays on
  // disk: removing it could let two processes lock different files under one name.
  const int lockFd = ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) {
    *outcome = Outcome::unguarded;
    if (error) *error = std::strerror(errno);
    return nullptr;
  }
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(lockFd);
    *outcome = err == EWOULDBLOCK ? Outcome::another : Outcome::unguarded;
    if (error) *error = std::strerror(err);
    return nullptr;
  }
  *outcome = Outcome::first;

  // The listener is a convenience: without it a later start still exits,
  // it just cannot bring this window forward.
  std::unique_ptr<Listener> listener;
  sockaddr_un address{};
  const std::string socketPath = base + ".sock";
  // Only the lock holder gets here, and a holder removes its socket before unlocking, so the file
  // deleted next serves no running instance.
  if (socketAddress(socketPath, &address)) {
    ::unlink(socketPath.c_str());  // left by an instance that did not end cleanly
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, 8) == 0) {
      listener = std::make_unique<Listener>();
      listener->fd = fd;
      listener->path = socketPath;
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(lockFd, std::move(listener)));
}

bool SingleInstance::knock(const std::string& name) {
  const std::string base = basePath(name);
  sockaddr_un address{};
  if (base.empty() || !socketAddress(base + ".sock", &address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting succeeds once the kernel queues the connection, so true does not mean that the
  // callback has run.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

SingleInstance::SingleInstance(int lockFd, std::unique_ptr<Listener> listener)
    : lockFd_(lockFd), listener_(std::move(listener)) {}

SingleInstance::~SingleInstance() {
  // The socket file is removed while the lock is still held. In the other order a new first
  // instance could bind its socket in between and have it deleted here.
  listener_.reset();
  ::close(lockFd_);
}

void SingleInstance::watchKnocks(std::function<void()> onKnock) {
  if (!listener_) return;
  listener_->onKnock = std::move(onKnock);
  // The watch is added once; later calls only replace the callback.
  if (!listener_->watch) listener_->watch = g_unix_fd_add(listener_->fd, G_IO_IN, &Listener::onReadable, listener_.get());
}

}  // namespace halvit::os
