// Each crash runs in a forked child that logs to its own folder, installs the
// handler and dies; the parent reads the log, the dump and the exit status.
#include "diagnostics/crash_handler.h"

#include <fcntl.h>
#include <malloc.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "diagnostics/crash_dump_reader.h"
#include "diagnostics/log.h"
#include "support/log_capture.h"

// Outside any anonymous namespace: the compiler must not know every class
// that could derive from Base, or it drops the call to the pure hook.
namespace halvit::crash_test {
struct Base;
Base* volatile gUnderConstruction = nullptr;
__attribute__((noinline)) void callHook();
struct Base {
  // While Base is built the object's hook is still the pure one.
  Base() {
    gUnderConstruction = this;
    callHook();
  }
  virtual ~Base() = default;
  virtual void hook() = 0;
};
void callHook() { gUnderConstruction->hook(); }
struct Derived : Base {
  void hook() override;
};
void Derived::hook() {}
}  // namespace halvit::crash_test

namespace halvit {
namespace {

// The report's last line, before the dump's path.
constexpr std::string_view kDumpWritten = "crash dump written: ";

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct CrashRun {
  pid_t pid = 0;
  int status = 0;
  fs::path folder;
  std::vector<std::string> crashLines;  // text log lines with "[crash] ", in order
  std::chrono::steady_clock::duration took{};
};

struct RunOptions {
  std::optional<std::string> dumpFolder;  // empty: no dump; unset: the log folder
  bool consoleSink = false;
  void (*beforeLog)() = nullptr;  // runs in the child before the log starts
};

CrashRun runCrash(const std::string& name, const std::function<void()>& crash,
                  const RunOptions& options = {}) {
  CrashRun run;
  run.folder = testing::freshFolder("crash-" + name);
  std::fflush(nullptr);
  run.pid = ::fork();
  if (run.pid == 0) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    const int err = ::open((run.folder / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, STDERR_FILENO);
    if (options.beforeLog) options.beforeLog();
    log::Options o;
    o.appName = "feedlink-client";
    o.logDir = run.folder;
    o.consoleSink = options.consoleSink;
    o.debuggerSink = false;
    o.pidSuffix = true;
    log::init(o);
    installCrashHandler(options.dumpFolder.value_or(run.folder.string()), "halvit-source-client");
    crash();
    ::_exit(99);
  }
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + 90s;
  while (::waitpid(run.pid, &run.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(run.pid, SIGKILL);
      ::waitpid(run.pid, &run.status, 0);
      ADD_FAILURE() << name << ": the crashed child did not end";
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  run.took = std::chrono::steady_clock::now() - started;
  for (const auto& file : testing::filesWithPrefix(run.folder, "Log_"))
    for (const auto& line : testing::readLines(file))
      if (line.find("[crash] ") != std::string::npos && line.find("handler installed") == std::string::npos)
        run.crashLines.push_back(line);
  return run;
}

std::string afterCrashTag(const std::string& line) { return line.substr(line.find("[crash] ") + 8); }

// The crashes are on purpose: in a sanitizer build they must reach the
// handler rather than be reported as faults of their own.
#define DELIBERATE_CRASH __attribute__((noinline, no_sanitize("address", "undefined")))

// Pointers the compiler cannot see through, so it cannot prove the crash and drop the call.
DELIBERATE_CRASH void crashByNullRead() {
  int* volatile p = nullptr;
  [[maybe_unused]] volatile int v = *p;
}
DELIBERATE_CRASH void crashByWildWrite() {
  int* volatile p = reinterpret_cast<int*>(0x10);
  *p = 1;
}
DELIBERATE_CRASH void crashByTruncatedMapping() {
  const auto file = fs::temp_directory_path() / ("halvit-bus-" + std::to_string(::getpid()));
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  auto* p = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  ::unlink(file.c_str());
  [[maybe_unused]] char c = p[0];  // beyond the end of an empty file
}
__attribute__((noinline)) void crashByIllegalInstruction() { __builtin_trap(); }
DELIBERATE_CRASH void crashByDivision() {
  volatile int one = 1, zero = 0;
  [[maybe_unused]] volatile int r = one / zero;
}
__attribute__((noinline)) void crashByAbort() { std::abort(); }
__attribute__((noinline)) void throwingThreadBody() { throw std::runtime_error("boom"); }
void crashByThreadException() { std::thread([] { throwingThreadBody(); }).join(); }
__attribute__((noinline)) void throwingNonStd() { throw 42; }
void crashByNonStdException() { std::thread([] { throwingNonStd(); }).join(); }

__attribute__((noinline)) void crashByPureCall() { crash_test::Derived d; }

int recurseForever(int depth);
// Called through a pointer the compiler cannot see through, so the recursion stays.
int (*volatile gRecurse)(int) = recurseForever;
DELIBERATE_CRASH int recurseForever(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return gRecurse(depth + 1) + frame[0];
}
void crashByStackOverflow() { recurseForever(0); }

struct Case {
  const char* name;
  void (*crash)();
  int signal;    // the child dies of it; 0: it exits
  int exitCode;  // when it exits
  std::string headline;  // the headline's start, after "[crash] "
  const char* function;  // named by a frame of the stack
  std::string access;    // the access text ending the headline before the thread
  std::uint32_t code;    // in the dump; 0: none
};

const Case kCases[] = {
    {"null-read", crashByNullRead, SIGSEGV, 0, "unhandled signal SIGSEGV: ACCESS_VIOLATION at ",
     "crashByNullRead", " while reading 0x0", 0xC0000005},
    {"wild-write", crashByWildWrite, SIGSEGV, 0, "unhandled signal SIGSEGV: ACCESS_VIOLATION at ",
     "crashByWildWrite", " while writing 0x10", 0xC0000005},
    {"bus", crashByTruncatedMapping, SIGBUS, 0, "unhandled signal SIGBUS: IN_PAGE_ERROR at ",
     "crashByTruncatedMapping", "", 0xC0000006},
    {"illegal", crashByIllegalInstruction, SIGILL, 0, "unhandled signal SIGILL: ILLEGAL_INSTRUCTION at ",
     "crashByIllegalInstruction", "", 0xC000001D},
    {"divide", crashByDivision, SIGFPE, 0, "unhandled signal SIGFPE: INT_DIVIDE_BY_ZERO at ",
     "crashByDivision", "", 0xC0000094},
    {"stack-overflow", crashByStackOverflow, SIGSEGV, 0, "unhandled signal SIGSEGV: STACK_OVERFLOW at ",
     "recurseForever", "", 0xC00000FD},
    {"abort", crashByAbort, SIGABRT, 0, "abort called (thread ", "crashByAbort", "", 0},
    // Ended by SIGABRT, never by an exit code a mode gives its own meaning.
    {"terminate", crashByThreadException, SIGABRT, 0, "std::terminate called: boom (thread ",
     "throwingThreadBody", "", 0},
    {"terminate-non-std", crashByNonStdException, SIGABRT, 0,
     "std::terminate called: non-std exception (thread ", "throwingNonStd", "", 0},
    {"pure-call", crashByPureCall, SIGABRT, 0, "pure virtual function call (thread ", "crashByPureCall", "",
     0},
};

TEST(CrashHandler, EveryWayToDieEndsInOneReport) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const CrashRun run = runCrash(c.name, c.crash);
    if (c.signal) {
      ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
      EXPECT_EQ(WTERMSIG(run.status), c.signal);
    } else {
      ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
      EXPECT_EQ(WEXITSTATUS(run.status), c.exitCode);
    }

    // Headline, frames, dump line: all in the file although the process ended at once.
    ASSERT_GE(run.crashLines.size(), 3u)
        << ::testing::PrintToString(testing::readLines(run.folder / "stderr"));
    const std::string& head = run.crashLines.front();
    EXPECT_NE(head.find(" F [feedlink-client] [crash] "), std::string::npos) << head;
    const std::string headline = afterCrashTag(head);
    EXPECT_EQ(headline.rfind(c.headline, 0), 0u) << headline;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(headline, m, std::regex(" \\(thread ([0-9]+)\\)$"))) << headline;
    const std::string thread = m[1];
    if (c.code != 0) {
      // "at <function> + 0x.. (file:line)<access> (thread N)"
      EXPECT_NE(headline.find(std::string(" at halvit::(anonymous namespace)::") + c.function + "("),
                std::string::npos)
          << headline;
      EXPECT_NE(headline.find(") + 0x"), std::string::npos) << headline;
      EXPECT_NE(headline.find("crash_handler_test.cc:"), std::string::npos) << headline;
      EXPECT_NE(headline.find(c.access + " (thread "), std::string::npos) << headline;
    }
    bool named = false;
    for (size_t i = 1; i + 1 < run.crashLines.size(); ++i) {
      const std::string frame = afterCrashTag(run.crashLines[i]);
      EXPECT_EQ(frame.rfind("  #" + std::to_string(i - 1) + " ", 0), 0u) << frame;
      EXPECT_NE(run.crashLines[i].find(" E [feedlink-client] "), std::string::npos);
      named = named || frame.find(c.function) != std::string::npos;
    }
    EXPECT_TRUE(named) << c.function;

    const std::string last = afterCrashTag(run.crashLines.back());
    ASSERT_EQ(last.rfind(kDumpWritten, 0), 0u) << last;
    const fs::path dumpPath = last.substr(kDumpWritten.size());
    EXPECT_EQ(dumpPath.parent_path(), run.folder);
    EXPECT_TRUE(std::regex_match(dumpPath.filename().string(),
                                 std::regex("halvit-source-client-crash-[0-9]{8}_[0-9]{6}-" +
                                            std::to_string(run.pid) + "\\.dmp")))
        << dumpPath;
    struct stat st {};
    ASSERT_EQ(::stat(dumpPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const auto dump = testing::readCrashDump(dumpPath);
    ASSERT_TRUE(dump) << "unreadable dump " << dumpPath;
    EXPECT_EQ(dump->header.at("app"), "halvit-source-client");
    EXPECT_EQ(dump->header.at("pid"), std::to_string(run.pid));
    EXPECT_EQ(dump->header.at("thread"), thread);
    EXPECT_EQ(dump->header.count("exception"), c.code ? 1u : 0u);
    if (c.code) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", c.code);
      EXPECT_EQ(dump->header.at("exception"), code);
      EXPECT_EQ(dump->header.at("signal").rfind(std::to_string(c.signal) + " code ", 0), 0u);
      // The child is a fork of this process: its code sits at the same addresses.
      EXPECT_NE(symbolizeAddress(dump->registers.at("rip")).find(c.function), std::string::npos);
    }
    EXPECT_EQ(dump->registers.count("rsp"), 1u);
    const std::uint64_t sp = dump->registers.at("rsp");
    if (c.code == 0xC00000FD)  // the pointer ran off the stack: the stack is just above
      EXPECT_LE(dump->stackStart - sp, 64u * 1024);
    else
      EXPECT_LE(dump->stackStart, sp);
    EXPECT_FALSE(dump->stackBytes.empty());
    // The dump's frames are the ones the log names, in the same order.
    ASSERT_EQ(dump->frames.size(), run.crashLines.size() - 2);
    bool dumpNamesIt = false;
    for (size_t i = 0; i < dump->frames.size(); ++i) {
      // Only a fault's first frame is the instruction itself; the others return there.
      const std::uint64_t at = i == 0 && c.code ? dump->frames[i] : dump->frames[i] - 1;
      dumpNamesIt |= symbolizeAddress(at).find(c.function) != std::string::npos;
    }
    EXPECT_TRUE(dumpNamesIt);
    bool crashingThreadListed = false;
    for (const auto& [id, name] : dump->threads) crashingThreadListed |= std::to_string(id) == thread;
    EXPECT_TRUE(crashingThreadListed);
    EXPECT_NE(dump->maps.find(fs::read_symlink("/proc/self/exe").string()), std::string::npos);
  }
}

// Another process sends the fault signal: the report names the signal and
// its sender, and the dump gives the sender where a fault gives its address.
void crashBySentSignal() {
  const pid_t self = ::getpid();
  if (::fork() == 0) {
    ::kill(self, SIGBUS);
    ::_exit(0);
  }
  for (;;) ::pause();
}

TEST(CrashHandler, ASentSignalNamesItsSender) {
  const CrashRun run = runCrash("sent", crashBySentSignal);
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
  EXPECT_EQ(WTERMSIG(run.status), SIGBUS);
  ASSERT_GE(run.crashLines.size(), 3u);
  const std::string headline = afterCrashTag(run.crashLines.front());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(headline, m,
                               std::regex("unhandled signal SIGBUS sent by pid ([0-9]+) uid ([0-9]+) "
                                          "\\(thread [0-9]+\\)")))
      << headline;
  const std::string sender = m[1];
  EXPECT_NE(sender, std::to_string(run.pid));
  EXPECT_EQ(m[2].str(), std::to_string(::getuid()));
  const std::string last = afterCrashTag(run.crashLines.back());
  ASSERT_EQ(last.rfind(kDumpWritten, 0), 0u) << last;
  const auto dump = testing::readCrashDump(last.substr(kDumpWritten.size()));
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->header.at("signal"),
            std::to_string(SIGBUS) + " code 0 sent by pid " + sender + " uid " + m[2].str());
  EXPECT_EQ(dump->header.count("exception"), 0u);
}

TEST(CrashHandler, WithoutDumpFolderTheLogStillGetsTheReport) {
  RunOptions options;
  options.dumpFolder = "";
  const CrashRun run = runCrash("no-dump", crashByNullRead, options);
  ASSERT_GE(run.crashLines.size(), 2u);
  EXPECT_NE(run.crashLines.front().find("ACCESS_VIOLATION"), std::string::npos);
  for (const auto& line : run.crashLines) {
    EXPECT_EQ(line.find("dump"), std::string::npos) << line;
  }
  EXPECT_TRUE(testing::filesWithPrefix(run.folder, "halvit-source-client-crash-").empty());
  // Records queued before the crash are written before its report.
  const auto text = testing::readLines(testing::filesWithPrefix(run.folder, "Log_").at(0));
  ASSERT_GE(text.size(), 3u);
  EXPECT_NE(text[0].find("{process.start}"), std::string::npos) << text[0];
  EXPECT_NE(text[1].find("[crash] handler installed (dumps -> )"), std::string::npos) << text[1];
  EXPECT_NE(text[2].find("[crash] unhandled signal SIGSEGV"), std::string::npos) << text[2];
}

TEST(CrashHandler, UncreatableDumpIsReported) {
  const auto blocked = testing::freshFolder("crash-blocked-dumps");
  { std::ofstream(blocked / "file") << "x"; }
  const std::string folder = (blocked / "file" / "dumps").string();
  RunOptions options;
  options.dumpFolder = folder;
  const CrashRun run = runCrash("blocked", crashByNullRead, options);
  ASSERT_GE(run.crashLines.size(), 2u);
  const std::string last = afterCrashTag(run.crashLines.back());
  EXPECT_TRUE(std::regex_match(
      last, std::regex("could not create dump file " + folder +
                       "/halvit-source-client-crash-[0-9]{8}_[0-9]{6}-[0-9]+\\.dmp")))
      << last;
  EXPECT_EQ(afterCrashTag(run.crashLines[1]).rfind("  #0 ", 0), 0u);
}

TEST(CrashHandler, SecondCrashingThreadWaitsForTheFirstReport) {
  const CrashRun run = runCrash("two-threads", [] {
    const fs::path folder = log::currentLogFolder();
    // Crashes as soon as the first report has started its dump.
    std::thread([folder] {
      while (testing::filesWithPrefix(folder, "halvit-source-client-crash-").empty())
        std::this_thread::sleep_for(1ms);
      crashByWildWrite();
    }).detach();
    crashByNullRead();
  });
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
  ASSERT_FALSE(run.crashLines.empty());
  int headlines = 0;
  for (const auto& line : run.crashLines) headlines += line.find("unhandled signal") != std::string::npos;
  EXPECT_EQ(headlines, 1);
  EXPECT_NE(run.crashLines.front().find("while reading 0x0"), std::string::npos);
  const std::string last = afterCrashTag(run.crashLines.back());
  ASSERT_EQ(last.rfind(kDumpWritten, 0), 0u) << last;
  const auto dump = testing::readCrashDump(last.substr(kDumpWritten.size()));
  EXPECT_TRUE(dump) << "the dump was cut short";
}

// A stream whose writes fault once armed: code that crashes while it holds
// the lock of whatever writes to the stream.
std::atomic<bool> gStreamArmed{false};
FILE* crashingStream() {
  cookie_io_functions_t io{};
  io.write = [](void*, const char*, size_t size) -> ssize_t {
    if (gStreamArmed) crashByNullRead();
    return static_cast<ssize_t>(size);
  };
  FILE* stream = ::fopencookie(nullptr, "w", io);
  // Unbuffered, like stderr: a buffer would be allocated under the heap's lock.
  ::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

// The log worker faults inside the console sink and so holds its lock; no
// other thread logs meanwhile.
void crashInsideLogSink() {
  gStreamArmed = true;
  log::write(log::info, "this record breaks the console");
  for (;;) ::pause();
}

// glibc's malloc_stats prints to stderr while it holds the heap's lock.
[[maybe_unused]] void crashHoldingHeapLock() {
  gStreamArmed = true;
  ::malloc_stats();
}

TEST(CrashHandler, ReportsWhileTheCrashedThreadHoldsLocks) {
  struct LockCase {
    const char* name;
    void (*crash)();
    bool consoleSink;
    const char* holder;  // named by a frame: what held the lock when the thread crashed
  };
  std::vector<LockCase> cases = {{"log-sink-lock", crashInsideLogSink, true, "ansicolor_sink"}};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's own heap replaces glibc's (and its malloc_stats).
  cases.push_back({"heap-lock", crashHoldingHeapLock, false, "malloc_stats"});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.consoleSink = c.consoleSink;
    options.beforeLog = [] { stderr = crashingStream(); };
    const CrashRun run = runCrash(c.name, c.crash, options);
    EXPECT_LT(run.took, 30s);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
    EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
    ASSERT_GE(run.crashLines.size(), 3u);
    const std::string headline = afterCrashTag(run.crashLines.front());
    EXPECT_EQ(headline.rfind("unhandled signal SIGSEGV: ACCESS_VIOLATION at halvit::(anonymous namespace)::crashByNullRead(", 0), 0u)
        << headline;
    bool named = false;
    for (size_t i = 1; i + 1 < run.crashLines.size(); ++i)
      named |= run.crashLines[i].find(c.holder) != std::string::npos;
    EXPECT_TRUE(named) << c.holder;
    const std::string last = afterCrashTag(run.crashLines.back());
    ASSERT_EQ(last.rfind(kDumpWritten, 0), 0u) << last;
    EXPECT_TRUE(testing::readCrashDump(last.substr(kDumpWritten.size()))) << "the dump was cut short";
    if (c.consoleSink) {
      // The console gets the report too, though its sink is the one that broke.
      const auto console = testing::readLines(run.folder / "stderr");
      EXPECT_TRUE(std::any_of(console.begin(), console.end(), [&](const std::string& line) {
        return line.find(headline) != std::string::npos;
      }));
    }
  }
}

TEST(CrashHandler, ExceptionCodeNames) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0xC0000005, "ACCESS_VIOLATION"},    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
      {0x80000002, "DATATYPE_MISALIGNMENT"}, {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
      {0xC000001D, "ILLEGAL_INSTRUCTION"}, {0xC0000094, "INT_DIVIDE_BY_ZERO"},
      {0xC0000006, "IN_PAGE_ERROR"},       {0xC0000096, "PRIV_INSTRUCTION"},
      {0xC00000FD, "STACK_OVERFLOW"},      {0xE06D7363, "C++ exception (unhandled)"},
      {0xE0434352, "0xE0434352"},          {0x1, "0x00000001"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(exceptionCodeName(code), name);
}

}  // namespace
}  // namespace halvit
