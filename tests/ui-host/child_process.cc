/*
 * Starts programs for tests and collects their output through files in a scratch directory. The
 * constructor makes the directory, runs an optional hook, and spawns the program with its output
 * redirected there; the destructor ends a child that was not seen to exit and deletes the
 * directory. Environment changes are made in the test process itself and reach the children
 * spawned afterwards by inheritance.
 */
#include "ui-host/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace halvit::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ChildProcess::ChildProcess(const std::string& exe, std::vector<std::string> args,
                           const std::string& name, Options options)
    : ownGroup_(options.ownProcessGroup) {
  static int count = 0;
  dir_ = fs::temp_directory_path() /
         ("halvit-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
  // Clears what an earlier process with the same id may have left behind.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // Must run before posix_spawn, which passes on the environment the hook may have changed.
  if (options.beforeSpawn) options.beforeSpawn(dir_);
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  // Pointers are taken only after the insert above, which can move the strings; args must outlive
  // the spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = 0;
  if (ownGroup_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's pid, which is why the destructor can
    // signal -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  if (!options.blockedSignals.empty()) {
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : options.blockedSignals) sigaddset(&mask, s);
    flags |= POSIX_SPAWN_SETSIGMASK;
    posix_spawnattr_setsigmask(&attr, &mask);
  }
  posix_spawnattr_setflags(&attr, flags);
  spawned_ = posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv.data(), environ) == 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (spawned_ && !exited_) {
    if (ownGroup_) {
      ::kill(-pid_, SIGTERM);
      // Gives the child up to 100 × 20 ms, about two seconds, to end after SIGTERM. The SIGKILL
      // that follows also reaches group members that outlived it.
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(20ms);
      ::kill(-pid_, SIGKILL);
    } else {
      ::kill(pid_, SIGKILL);
    }
    ::waitpid(pid_, nullptr, 0);
  }
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void ChildProcess::signal(int sig) { ::kill(pid_, sig); }

// Polls every 20 ms and returns the exit code, or -1 for a time-out or death by signal. Only a
// collected exit sets exited_, so after a time-out the destructor still kills the child.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

// Both variables stay set in the test process after the spawn. An empty configHome selects a
// directory inside the scratch directory, removed along with it.
ClientProcess::ClientProcess(const std::string& exe, std::vector<std::string> args,
                             const std::string& name, const fs::path& configHome)
    : ChildProcess(exe, std::move(args), name,
                   {.beforeSpawn = [configHome](const fs::path& dir) {
                     ::setenv("HALVIT_DECK_LOG_DIR", (dir / "logs").c_str(), 1);
                     ::setenv("XDG_CONFIG_HOME",
                              (configHome.empty() ? dir / "config" : configHome).c_str(), 1);
                   }}) {}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

CheckingAllocator::CheckingAllocator() {
  constexpr const char* kLibrary = "libc_malloc_debug.so.0";
  // An LD_PRELOAD that is already present is left alone, so the destructor cannot remove a value
  // it did not set.
  if (kSanitizerBuild || ::getenv("LD_PRELOAD")) return;
  // Only where glibc ships it (2.34 and later).
  bool present = false;
  for (const char* dir : {"/lib/x86_64-linux-gnu/", "/usr/lib/x86_64-linux-gnu/", "/lib64/", "/usr/lib64/"})
    present = present || fs::exists(std::string(dir) + kLibrary);
  if (!present) return;
  ::setenv("LD_PRELOAD", kLibrary, 1);
  ::setenv("MALLOC_CHECK_", "3", 1);
  ::setenv("MALLOC_PERTURB_", "165", 1);
  set_ = true;
}

CheckingAllocator::~CheckingAllocator() {
  if (!set_) return;
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("MALLOC_CHECK_");
  ::unsetenv("MALLOC_PERTURB_");
}

// Keeps trailing newlines; the result is empty if the command cannot be started.
std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

std::string ChildProcess::out() const { return readFile(dir_ / "out"); }
std::string ChildProcess::err() const { return readFile(dir_ / "err"); }

}  // namespace halvit::testing
