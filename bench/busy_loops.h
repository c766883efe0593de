#pragma once
// One busy loop per core at normal priority: the load of a build or a game
// beside the share. The loops run in a child process of the benchmark (its
// own binary, started with kBusyLoopsRole), so the benchmark starts and
// stops them around each measured run and every sender of a case meets the
// same load. The child ends on its own after the seconds it was given, and
// with the benchmark should that die first.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace halvit::bench {

inline constexpr const char* kBusyLoopsRole = "--busy-loops";

// The child's side: `argv[2]` seconds of one spinning thread per core.
[[noreturn]] inline void runBusyLoops(int seconds) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) std::_Exit(0);  // the benchmark is already gone
  ::alarm(static_cast<unsigned>(std::max(1, seconds)));  // SIGALRM ends the process
  // The cores this process may run on: a sitting held to some of the
  // machine's cores loads those alone, one loop each.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const unsigned cores =
      ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
          ? static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)))
          : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> loops;
  for (unsigned i = 1; i < cores; ++i) {
    loops.emplace_back([] {
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    });
  }
  volatile unsigned long spin = 0;
  for (;;) spin = spin + 1;
}

// The benchmark's side: the loops run while this lives, `limit` at most.
class BusyLoops {
 public:
  BusyLoops(std::chrono::seconds limit, const std::string& log) {
    child_.spawn({"/proc/self/exe", kBusyLoopsRole, std::to_string(limit.count())},
                 {.log = log});
    // The loops take every core before anything is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~BusyLoops() { stop(); }
  void stop() { child_.stop(std::chrono::seconds(2), SIGKILL); }
  bool running() const { return child_.pid() > 0; }

 private:
  BenchChild child_;
};

}  // namespace halvit::bench
