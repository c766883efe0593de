#pragma once
// Turns every abnormal end of the process into one report: a headline that
// names the cause and the faulting code location, a symbolized stack in the
// log (written straight to the files, never left in the queue), and a dump
// file of our own beside the logs.
//
// The report allocates nothing and takes no lock, as the thread that crashed
// may hold the heap's lock or a log sink's: the stack is walked and the dump
// written with async-signal-safe calls, and the addresses are named by a
// fresh copy of the program started for that (see crash_symbolizer.h).
//
// Covers SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (handled on an
// alternate stack, so a stack overflow of the installing thread is reported
// too), std::terminate and calls of pure virtual functions. Everything runs
// on the crashing thread; a second thread that crashes meanwhile waits for
// the first report, which ends the process.
#include <signal.h>
#include <ucontext.h>

#include <cstdint>
#include <string>

namespace halvit {

// What a fatal signal handed its handler.
struct CrashSignal {
  int signal = 0;
  const siginfo_t* info = nullptr;
  const ucontext_t* context = nullptr;
};

// Dumps go to `dumpFolder` (nothing is dumped when it is empty) as
// "<applicationName>-crash-<YYYYMMDD_hhmmss>-<pid>.dmp". Returns at once.
void installCrashHandler(const std::string& dumpFolder, const std::string& applicationName);

// The report: headline, stack lines and dump, at most once per process.
// Async-signal-safe.
void writeCrashReport(const char* reason, const CrashSignal* crash);

// "function + 0xOFF (file.cc:LINE)", else "module.so+0xOFF", else "0xADDR",
// looked up in this process (not for a signal handler).
std::string symbolizeAddress(std::uintptr_t address);
// The exception code a signal stands for (0xC0000005 for an access
// violation, ...); 0 for an abort, which has none.
std::uint32_t exceptionCodeOf(const CrashSignal& crash);
std::string exceptionCodeName(std::uint32_t code);

}  // namespace halvit
