#pragma once
// A child process of a benchmark: its output in a log file, extra
// environment, and optionally two pipes of text lines, the child reading
// commands on descriptor 3 and reporting on descriptor 4.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halvit::bench {

inline constexpr int kCommandFd = 3;
inline constexpr int kReportFd = 4;

// One line from `fd`, waiting at most `timeout`; empty on time-out or end.
inline std::string readLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char c = 0;
    if (::read(fd, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line += c;
  }
}

inline void writeLine(int fd, const std::string& text) {
  const std::string line = text + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
}

class BenchChild {
 public:
  struct Options {
    std::string log;  // empty: the benchmark's own output
    bool pipes = false;
    std::vector<std::pair<std::string, std::string>> env = {};
  };

  BenchChild() = default;
  BenchChild(const BenchChild&) = delete;
  BenchChild& operator=(const BenchChild&) = delete;
  // Asks a piped child to quit and waits for it; any other is interrupted.
  ~BenchChild() { stop(std::chrono::seconds(20), pipes_ ? 0 : SIGINT); }

  // `args[0]` is the program's path.
  bool spawn(const std::vector<std::string>& args, const Options& options) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Every descriptor above the child's own numbers and closed on exec, so
    // each dup2 below really copies (clearing close-on-exec) and none
    // overwrites another.
    auto high = [](int fd) {
      if (fd < 0) return fd;
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
      ::close(fd);
      return moved;
    };
    int commands[2] = {-1, -1}, reports[2] = {-1, -1};
    if (options.pipes) {
      if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(reports, O_CLOEXEC) != 0) return false;
      for (int* fd : {&commands[0], &commands[1], &reports[0], &reports[1]}) *fd = high(*fd);
    }
    const int out =
        options.log.empty()
            ? -1
            : high(::open(options.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (options.pipes) {
        ::dup2(commands[0], kCommandFd);
        ::dup2(reports[1], kReportFd);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (out >= 0) ::close(out);
    if (options.pipes) {
      ::close(commands[0]);
      ::close(reports[1]);
      commandFd_ = commands[1];
      reportFd_ = reports[0];
      pipes_ = true;
    }
    return pid_ > 0;
  }

  pid_t pid() const { return pid_; }
  void send(const std::string& text) { writeLine(commandFd_, text); }
  std::string read(std::chrono::milliseconds timeout) { return readLine(reportFd_, timeout); }

  // The port a wall child reports as its first line, "port N"; 0 when it
  // reported something else or nothing within `timeout`.
  int readPort(std::chrono::milliseconds timeout) {
    std::istringstream line(read(timeout));
    std::string word;
    int port = 0;
    line >> word >> port;
    return word == "port" && port > 0 ? port : 0;
  }

  // "quit" to a piped child, then `signal` (0: none); killed when it has not
  // ended within `grace`.
  void stop(std::chrono::milliseconds grace, int signal) {
    if (commandFd_ >= 0) {
      writeLine(commandFd_, "quit");
      ::close(commandFd_);
      commandFd_ = -1;
    }
    if (pid_ > 0) {
      if (signal != 0) ::kill(pid_, signal);
      const auto deadline = std::chrono::steady_clock::now() + grace;
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pid_ = -1;
    }
    if (reportFd_ >= 0) {
      ::close(reportFd_);
      reportFd_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int commandFd_ = -1;
  int reportFd_ = -1;
  bool pipes_ = false;
};

}  // namespace halvit::bench
