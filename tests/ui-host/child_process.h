#pragma once
// A program run by a test in a child process, its output in files of a
// scratch folder (the client's console output is more than a pipe holds).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace halvit::testing {

class ChildProcess {
 public:
  struct Options {
    // Own process group, ended as a whole (a browser starts helpers of its own).
    bool ownProcessGroup = false;
    // Runs in the parent with the scratch folder before the child starts.
    std::function<void(const std::filesystem::path&)> beforeSpawn;
    // Blocked in the child from its start, as a starting process may leave them.
    std::vector<int> blockedSignals;
  };

  ChildProcess(const std::string& exe, std::vector<std::string> args, const std::string& name,
               Options options);
  ChildProcess(const std::string& exe, std::vector<std::string> args, const std::string& name)
      : ChildProcess(exe, std::move(args), name, Options{}) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool spawned() const { return spawned_; }
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The exit code, or -1 when it has not ended within `timeout` (or died of a signal).
  int wait(std::chrono::milliseconds timeout);
  const std::filesystem::path& dir() const { return dir_; }
  std::string out() const;
  std::string err() const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
  bool ownGroup_ = false;
  bool spawned_ = false;
  bool exited_ = false;
};

// This program (`exe`) with its log folder and its settings inside the
// child's scratch folder, so no run writes to the user's logs or reads
// another run's; runs that share settings name a `configHome` of their own.
class ClientProcess : public ChildProcess {
 public:
  ClientProcess(const std::string& exe, std::vector<std::string> args, const std::string& name,
                const std::filesystem::path& configHome = {});
  std::filesystem::path logFolder() const { return dir() / "logs" / "feedlink-client"; }
};

// While one lives, the programs started get glibc's checking allocator, so a
// write past an allocation ends them at its next check. Nothing in a
// sanitizer's build, whose allocator checks already and must stay the only one.
class CheckingAllocator {
 public:
  CheckingAllocator();
  ~CheckingAllocator();
  CheckingAllocator(const CheckingAllocator&) = delete;
  CheckingAllocator& operator=(const CheckingAllocator&) = delete;

 private:
  bool set_ = false;
};

std::string readFile(const std::filesystem::path& path);
// What a shell command writes to its standard output.
std::string commandOutput(const std::string& command);

}  // namespace halvit::testing
