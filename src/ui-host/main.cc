// Process entry.
#include <signal.h>

#include <cstring>

#include "ui-host/process_entry.h"
#include "ui-host/stream_mode.h"

namespace {

// Run by the loader before any library's start-up code and before the
// program's own static initialisation, which together take a few hundred
// milliseconds on a busy machine: from here on a Ctrl+C, SIGTERM or SIGHUP
// given to the stream mode only records the stop, and the mode honours it
// once it is up (its log closed, exit 0) instead of dying of the signal.
// Only async-signal-safe, constant-initialised state is touched. glibc hands
// these functions the process's arguments.
//
// The stops are the mode's to take: a mask inherited from the starting
// process that holds them back is lifted, so one sent before this point
// (while the loader mapped the libraries) is taken now.
void catchStopsFromTheStart(int argc, char** argv, char** /*environment*/) {
  if (argc < 2 || !argv || !argv[1] || std::strcmp(argv[1], "stream") != 0) return;
  halvit::installConsoleCtrlHandler();
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const kCatchStopsFromTheStart)(int, char**, char**) =
    catchStopsFromTheStart;

}  // namespace

int main(int argc, char** argv) { return halvit::processMain(argc, argv); }
