#include "diagnostics/crash_handler.h"

#include <libunwind.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "diagnostics/crash_dump.h"
#include "diagnostics/crash_symbolizer.h"
#include "diagnostics/log.h"
#include "diagnostics/signal_safe_text.h"

namespace halvit {
namespace {

using Line = FixedText<crash_symbolizer::kNameBytes + 64>;

// Copied at install, read by handlers without allocating.
char gDumpFolder[PATH_MAX];
char gAppName[256];
long gUtcOffsetSeconds = 0;
std::atomic<bool> gInstalled{false};

// The thread writing the report; 0 until the first report starts.
std::atomic<pid_t> gReporter{0};

// A report that hangs (a lock held by the thread that crashed) still ends.
constexpr unsigned kReportSeconds = 60;
// How long the report waits for the symbol names of its addresses.
constexpr int kNamingMs = 15000;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The report's buffers and the stack walk need more than the default signal stack.
constexpr std::size_t kAltStackBytes = 512 * 1024;

constexpr int kMaxFrames = 62;

// The report's addresses and their names: the faulting instruction first,
// then the stack's frames. Static: one report per process.
crash_symbolizer::Address gAddresses[kMaxFrames + 1];
crash_symbolizer::Name gNames[kMaxFrames + 1];
std::uintptr_t gFrames[kMaxFrames];

void copyText(char* out, std::size_t size, const std::string& text) {
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

const char* accessKind(const ucontext_t* uc) {
  // The x86 page-fault error code: bit 4 an instruction fetch, bit 1 a write.
  if (!uc) return "accessing";
  const auto err = uc->uc_mcontext.gregs[REG_ERR];
  if (err & 0x10) return "executing";
  if (err & 0x2) return "writing";
  return "reading";
}

std::uintptr_t instructionPointer(const CrashSignal& crash) {
  return crash.context ? static_cast<std::uintptr_t>(crash.context->uc_mcontext.gregs[REG_RIP]) : 0;
}

const char* knownCodeName(std::uint32_t code) {
  switch (code) {
    case 0xC0000005: return "ACCESS_VIOLATION";
    case 0xC000008C: return "ARRAY_BOUNDS_EXCEEDED";
    case 0x80000002: return "DATATYPE_MISALIGNMENT";
    case 0xC000008E: return "FLT_DIVIDE_BY_ZERO";
    case 0xC000001D: return "ILLEGAL_INSTRUCTION";
    case 0xC0000094: return "INT_DIVIDE_BY_ZERO";
    case 0xC0000006: return "IN_PAGE_ERROR";
    case 0xC0000096: return "PRIV_INSTRUCTION";
    case 0xC00000FD: return "STACK_OVERFLOW";
    case 0xE06D7363: return "C++ exception (unhandled)";
  }
  return nullptr;
}

template <typename Text>
void addCodeName(Text& t, std::uint32_t code) {
  if (const char* name = knownCodeName(code)) t.add(name);
  else t.add("0x").hex(code, 8);
}

// "[crash] " + text at error, written at once and async-signal-safe.
void logCrashLine(const char* text) {
  Line line;
  line.add("[crash] ").add(text);
  log::writeFromSignal(log::error, line.c_str());
}

// The stack's code addresses, innermost first: from the signal's context, or
// from here less `skip` frames of the report itself. libunwind's local walk
// is async-signal-safe.
__attribute__((noinline)) std::size_t walkStack(const CrashSignal* crash, int skip) {
  // unw_context_t is the ucontext_t on this platform.
  ucontext_t uc;
  unw_cursor_t cursor;
  if (crash && crash->context) {
    std::memcpy(&uc, crash->context, sizeof uc);
    if (unw_init_local2(&cursor, &uc, UNW_INIT_SIGNAL_FRAME) != 0) return 0;
    skip = 0;
  } else {
    if (::getcontext(&uc) != 0 || unw_init_local(&cursor, &uc) != 0) return 0;
    ++skip;  // this walk
  }
  std::size_t n = 0;
  while (n < kMaxFrames) {
    unw_word_t ip = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
    if (skip > 0) --skip;
    else gFrames[n++] = ip;
    if (unw_step(&cursor) <= 0) break;
  }
  return n;
}

// Ends the process by the signal's own default action, as if unhandled.
[[noreturn]] void dieBySignal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void onSignal(int sig, siginfo_t* info, void* context) {
  const CrashSignal crash{sig, info, static_cast<const ucontext_t*>(context)};
  // The signal is named: SIGSEGV and SIGBUS need different fixes. One that
  // another process sent says who sent it.
  const bool sent = info && info->si_code <= 0;
  FixedText<128> reason;
  if (sig == SIGABRT && (!sent || info->si_pid == ::getpid())) {
    reason.add("abort called");
  } else {
    reason.add("unhandled signal ").add(signalName(sig));
    if (sent) reason.add(" sent by pid ").dec(info->si_pid).add(" uid ").dec(info->si_uid);
  }
  writeCrashReport(reason.c_str(), &crash);
  // Every signal, an abort included, ends the process by itself: a
  // supervisor tells a crash from the program's own exit codes.
  dieBySignal(sig);
}

[[noreturn]] void onTerminate() {
  std::string reason = "std::terminate called";
  if (std::exception_ptr in = std::current_exception()) {
    try {
      std::rethrow_exception(in);
    } catch (const std::exception& e) {
      reason += std::string(": ") + e.what();
    } catch (...) {
      reason += ": non-std exception";
    }
  }
  writeCrashReport(reason.c_str(), nullptr);
  // Ended by SIGABRT as abort() would: an exit code is the program's word
  // (3 is the stream mode's unusable capture), a crash is not.
  dieBySignal(SIGABRT);
}

struct Dump {
  char path[PATH_MAX] = {};
  crash_dump::Result result = crash_dump::Result::notCreated;
};

void writeDump(Dump& dump, const char* reason, const CrashSignal* crash, std::size_t frames) {
  if (!crash_dump::dumpPath(dump.path, sizeof dump.path, gDumpFolder, gAppName, std::time(nullptr),
                            gUtcOffsetSeconds, ::getpid()))
    return;
  dump.result = crash_dump::write(dump.path, gAppName, reason, crash, crash ? exceptionCodeOf(*crash) : 0,
                                  gFrames, frames);
}

void logDump(const Dump& dump) {
  Line t;
  switch (dump.result) {
    case crash_dump::Result::written: t.add("crash dump written: "); break;
    case crash_dump::Result::notCreated: t.add("could not create dump file "); break;
    case crash_dump::Result::writeFailed: t.add("writing the crash dump FAILED for "); break;
  }
  logCrashLine(t.add(dump.path).c_str());
}

void installAltStack() {
  void* stack = ::mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
  if (stack == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = kAltStackBytes;
  if (::sigaltstack(&ss, nullptr) != 0) ::munmap(stack, kAltStackBytes);
}

}  // namespace

void installCrashHandler(const std::string& dumpFolder, const std::string& applicationName) {
  copyText(gDumpFolder, sizeof gDumpFolder, dumpFolder);
  copyText(gAppName, sizeof gAppName, applicationName);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  gUtcOffsetSeconds = tm.tm_gmtoff;

  if (!gInstalled.exchange(true)) {
    installAltStack();
    struct sigaction sa {};
    sa.sa_sigaction = onSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
    std::set_terminate(onTerminate);
  }
  log::write(log::info, "[crash] handler installed (dumps -> " + dumpFolder + ")");
}

__attribute__((noinline)) void writeCrashReport(const char* reason, const CrashSignal* crash) {
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t none = 0;
  if (!gReporter.compare_exchange_strong(none, self)) {
    // A crash inside our own report gives up; a crash on another thread waits
    // for the first report, which ends the process, instead of cutting it short.
    if (none == self) return;
    for (;;) ::pause();
  }
  ::alarm(kReportSeconds);

  // Everything below is async-signal-safe: the thread that crashed may hold
  // the heap's lock or a log sink's. The dump first, so it exists whatever
  // happens after; its line still comes last.
  const std::size_t frames = walkStack(crash, 1);
  Dump dump;
  if (gDumpFolder[0]) writeDump(dump, reason, crash, frames);

  const std::uint32_t code = crash ? exceptionCodeOf(*crash) : 0;
  std::size_t count = 0;
  if (code != 0) gAddresses[count++] = {instructionPointer(*crash), instructionPointer(*crash)};
  for (std::size_t i = 0; i < frames; ++i) {
    // Only the faulting frame's address is an instruction; the others return there.
    const bool exact = i == 0 && crash && crash->context;
    gAddresses[count++] = {gFrames[i], exact ? gFrames[i] : gFrames[i] - 1};
  }
  crash_symbolizer::nameFromSignal(gAddresses, count, gNames, kNamingMs);

  FixedText<511> headline;
  headline.add(reason);
  if (code != 0) {
    headline.add(": ");
    addCodeName(headline, code);
    headline.add(" at ").add(gNames[0]);
    if (code == 0xC0000005 && crash->info)
      headline.add(" while ").add(accessKind(crash->context)).add(" 0x").hex(
          reinterpret_cast<std::uintptr_t>(crash->info->si_addr));
  }
  headline.add(" (thread ").dec(self).add(")");
  Line line;
  line.add("[crash] ").add(headline.c_str());
  log::writeFromSignal(log::fatal, line.c_str());
  for (std::size_t i = 0; i < frames; ++i) {
    Line frame;
    frame.add("  #").dec(static_cast<long long>(i)).add(" ").add(gNames[(code != 0 ? 1 : 0) + i]);
    logCrashLine(frame.c_str());
  }
  if (gDumpFolder[0]) logDump(dump);
}

std::string symbolizeAddress(std::uintptr_t address) { return crash_symbolizer::describe(address, address); }

std::uint32_t exceptionCodeOf(const CrashSignal& crash) {
  const int code = crash.info ? crash.info->si_code : 0;
  // A signal another process (or kill()) sent is no fault of ours: no code.
  if (!crash.info || code <= 0) return 0;
  switch (crash.signal) {
    case SIGSEGV: {
      // A fault right at the stack pointer is the stack running into its guard.
      if (crash.info && crash.context) {
        const auto addr = reinterpret_cast<std::uintptr_t>(crash.info->si_addr);
        const auto sp = static_cast<std::uintptr_t>(crash.context->uc_mcontext.gregs[REG_RSP]);
        const std::uintptr_t distance = addr > sp ? addr - sp : sp - addr;
        if (distance < 64 * 1024) return 0xC00000FD;
      }
      return 0xC0000005;
    }
    case SIGBUS: return code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGILL: return code == ILL_PRVOPC || code == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTSUB: return 0xC000008C;
        default: return 0xC0000090;  // invalid operation
      }
    default: return 0;
  }
}

std::string exceptionCodeName(std::uint32_t code) {
  FixedText<64> t;
  addCodeName(t, code);
  return t.c_str();
}

}  // namespace halvit

// A pure virtual call ends in the crash report with its own reason instead of
// the runtime's generic terminate.
extern "C" [[noreturn]] void __cxa_pure_virtual() {
  if (halvit::gInstalled.load()) {
    halvit::writeCrashReport("pure virtual function call", nullptr);
    halvit::dieBySignal(SIGABRT);
  }
  static const char kText[] = "pure virtual method called\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kText, sizeof kText - 1);
  std::terminate();
}
