#include "diagnostics/crash_handler.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <libunwind.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

#include "diagnostics/crash_dump.h"
#include "diagnostics/log.h"

namespace halvit {
namespace {

// Copied at install, read by handlers without allocating.
char gDumpFolder[PATH_MAX];
char gAppName[256];
long gUtcOffsetSeconds = 0;
std::atomic<bool> gInstalled{false};

// The thread writing the report; 0 until the first report starts.
std::atomic<pid_t> gReporter{0};
// The symbol engine over this process's modules, made on first use.
std::atomic<Dwfl*> gDwfl{nullptr};

// A report that hangs (a lock held by the thread that crashed) still ends.
constexpr unsigned kReportSeconds = 60;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Symbolizing and demangling need far more than the default signal stack.
constexpr std::size_t kAltStackBytes = 512 * 1024;

void copyText(char* out, std::size_t size, const std::string& text) {
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

std::string hexText(unsigned long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llX", v);
  return buf;
}

std::string afterLastSlash(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

Dwfl* symbols() {
  if (Dwfl* ready = gDwfl.load()) return ready;
  static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo,
                                           nullptr, nullptr};
  Dwfl* dwfl = dwfl_begin(&callbacks);
  if (!dwfl) return nullptr;
  dwfl_report_begin(dwfl);
  if (dwfl_linux_proc_report(dwfl, ::getpid()) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
    dwfl_end(dwfl);
    return nullptr;
  }
  Dwfl* none = nullptr;
  if (!gDwfl.compare_exchange_strong(none, dwfl)) {
    dwfl_end(dwfl);  // another thread was first
    return none;
  }
  return dwfl;
}

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  std::string text = status == 0 && plain ? plain.get() : name;
  if (text.size() > 2000) text.resize(2000);
  return text;
}

// `lookup` is the address whose line is wanted: a return address minus one,
// so a call's frame shows the call's line rather than the next one.
std::string describe(std::uintptr_t address, std::uintptr_t lookup) {
  std::string text;
  Dwfl* dwfl = symbols();
  Dwfl_Module* module = dwfl ? dwfl_addrmodule(dwfl, lookup) : nullptr;
  if (module) {
    GElf_Off offset = 0;
    GElf_Sym sym;
    if (const char* name =
            dwfl_module_addrinfo(module, lookup, &offset, &sym, nullptr, nullptr, nullptr)) {
      text = demangled(name) + " + " + hexText(offset + (address - lookup));
    }
    if (Dwfl_Line* line = dwfl_module_getsrc(module, lookup)) {
      int lineNo = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &lineNo, nullptr, nullptr, nullptr))
        text += " (" + afterLastSlash(file) + ":" + std::to_string(lineNo) + ")";
    }
    if (text.empty()) {
      Dwarf_Addr start = 0;
      if (const char* moduleName =
              dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr))
        text = afterLastSlash(moduleName) + "+" + hexText(address - start);
    }
  }
  if (text.empty()) text = hexText(address);
  return text;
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

std::string headline(const char* reason, const CrashSignal* crash) {
  const std::uint32_t code = crash ? exceptionCodeOf(*crash) : 0;
  std::string text;
  if (code != 0) {
    text = std::string(reason) + ": " + exceptionCodeName(code) + " at " +
           symbolizeAddress(instructionPointer(*crash));
    if (code == 0xC0000005 && crash->info)
      text += std::string(" while ") + accessKind(crash->context) + " " +
              hexText(reinterpret_cast<std::uintptr_t>(crash->info->si_addr));
  } else {
    text = reason;
  }
  text += " (thread " + std::to_string(::gettid()) + ")";
  if (text.size() > 511) text.resize(511);
  return text;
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

void onSignal(int sig, siginfo_t* info, void* context) {
  const CrashSignal crash{sig, info, static_cast<const ucontext_t*>(context)};
  writeCrashReport(sig == SIGABRT ? "abort called" : "unhandled exception", &crash);
  // An abort ends like the runtime's own abort path; a fault by its signal.
  if (sig == SIGABRT) ::_exit(3);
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
  ::_exit(3);
}

struct Dump {
  char path[PATH_MAX] = {};
  crash_dump::Result result = crash_dump::Result::notCreated;
};

// Async-signal-safe.
void writeDump(Dump& dump, const char* reason, const CrashSignal* crash) {
  if (!crash_dump::dumpPath(dump.path, sizeof dump.path, gDumpFolder, gAppName, std::time(nullptr),
                            gUtcOffsetSeconds, ::getpid()))
    return;
  dump.result = crash_dump::write(dump.path, gAppName, reason, crash, crash ? exceptionCodeOf(*crash) : 0);
}

void logDump(const Dump& dump) {
  switch (dump.result) {
    case crash_dump::Result::written: logCrashLine(std::string("minidump written: ") + dump.path); break;
    case crash_dump::Result::notCreated:
      logCrashLine(std::string("could not create dump file ") + dump.path);
      break;
    case crash_dump::Result::writeFailed:
      logCrashLine(std::string("writing the crash dump FAILED for ") + dump.path);
      break;
  }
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

void writeCrashReport(const char* reason, const CrashSignal* crash) {
  const pid_t self = ::gettid();
  pid_t none = 0;
  if (!gReporter.compare_exchange_strong(none, self)) {
    // A crash inside our own report gives up; a crash on another thread waits
    // for the first report, which ends the process, instead of cutting it short.
    if (none == self) return;
    for (;;) ::pause();
  }
  ::alarm(kReportSeconds);

  // The dump first: it needs no heap and no lock, so it exists even when
  // symbolizing below hangs on what broke. Its line still comes last.
  Dump dump;
  if (gDumpFolder[0]) writeDump(dump, reason, crash);
  log::writeNow(log::fatal, "[crash] " + headline(reason, crash));
  logStackTrace(crash);
  if (gDumpFolder[0]) logDump(dump);
  log::flush();
}

__attribute__((noinline)) void logStackTrace(const CrashSignal* crash) {
  constexpr int kMaxFrames = 62;
  // unw_context_t is the ucontext_t on this platform.
  ucontext_t uc;
  unw_cursor_t cursor;
  int skip = 0;
  bool fromSignal = crash && crash->context;
  if (fromSignal) {
    std::memcpy(&uc, crash->context, sizeof uc);
    if (unw_init_local2(&cursor, &uc, UNW_INIT_SIGNAL_FRAME) != 0) return;
  } else {
    if (::getcontext(&uc) != 0 || unw_init_local(&cursor, &uc) != 0) return;
    skip = 2;  // this walk and the report
  }
  bool first = true;
  for (int n = 0; n < kMaxFrames;) {
    unw_word_t ip = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
    if (skip > 0) {
      --skip;
    } else {
      // Only the faulting frame's address is an instruction; the others return there.
      const bool exact = first && fromSignal;
      logCrashLine("  #" + std::to_string(n) + " " + describe(ip, exact ? ip : ip - 1));
      ++n;
    }
    first = false;
    if (unw_step(&cursor) <= 0) break;
  }
}

void writeMinidump(const CrashSignal* crash) {
  if (!gDumpFolder[0]) return;
  Dump dump;
  writeDump(dump, "dump requested", crash);
  logDump(dump);
}

std::string symbolizeAddress(std::uintptr_t address) { return describe(address, address); }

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
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", code);
  return buf;
}

void logCrashLine(const std::string& text) { log::writeNow(log::error, "[crash] " + text); }

}  // namespace halvit

// A pure virtual call ends in the crash report with its own reason instead of
// the runtime's generic terminate.
extern "C" [[noreturn]] void __cxa_pure_virtual() {
  if (halvit::gInstalled.load()) {
    halvit::writeCrashReport("pure virtual function call", nullptr);
    ::_exit(3);
  }
  static const char kText[] = "pure virtual method called\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kText, sizeof kText - 1);
  std::terminate();
}
