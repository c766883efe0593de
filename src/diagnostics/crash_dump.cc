#include "diagnostics/crash_dump.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "diagnostics/process_maps.h"
#include "diagnostics/signal_safe_text.h"
#include "os/private_files.h"

namespace halvit::crash_dump {
namespace {

using Text = FixedText<512>;

class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  void bytes(const void* p, std::size_t n) { put(p, n, false); }
  // Memory that holds no object of ours, such as a thread's raw stack: it
  // goes out through the system call itself, so no checking layer between
  // (a sanitizer's write()) reads it on the way and calls it a fault.
  void memory(const void* p, std::size_t n) { put(p, n, true); }
  void line(const Text& t) {
    bytes(t.data(), t.size());
    bytes("\n", 1);
  }
  void line(const char* s) {
    bytes(s, std::strlen(s));
    bytes("\n", 1);
  }
  // Copies a whole file, such as /proc/self/maps.
  void file(const char* path) {
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    char buf[4096];
    for (;;) {
      const ssize_t r = ::read(in, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      bytes(buf, static_cast<std::size_t>(r));
    }
    ::close(in);
  }
  bool ok() const { return ok_; }

 private:
  void put(const void* p, std::size_t n, bool raw) {
    const char* c = static_cast<const char*>(p);
    while (n > 0 && ok_) {
      const ssize_t w = raw ? ::syscall(SYS_write, fd_, c, n) : ::write(fd_, c, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok_ = false;
        return;
      }
      c += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  int fd_;
  bool ok_ = true;
};

// The first mapping of /proc/self/maps that ends above `address`: the one
// holding it, or the next one up.
bool mappingFrom(std::uintptr_t address, std::uintptr_t& start, std::uintptr_t& end) {
  bool found = false;
  process_maps::forEachMapping([&](unsigned long long lo, unsigned long long hi, unsigned long long,
                                   const char*) {
    if (address >= hi) return false;
    start = lo;
    end = hi;
    return found = true;
  });
  return found;
}

struct Register {
  const char* name;
  int index;
};
constexpr Register kRegisters[] = {
    {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX},       {"rdx", REG_RDX},
    {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"rbp", REG_RBP},       {"rsp", REG_RSP},
    {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10},       {"r11", REG_R11},
    {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},       {"r15", REG_R15},
    {"rip", REG_RIP}, {"eflags", REG_EFL}, {"err", REG_ERR},    {"trapno", REG_TRAPNO},
    {"cr2", REG_CR2},
};

void writeRegisters(Out& out, const ucontext_t& uc) {
  for (const auto& r : kRegisters) {
    Text t;
    t.add("register ").add(r.name).add(" 0x").hex(static_cast<unsigned long long>(uc.uc_mcontext.gregs[r.index]));
    out.line(t);
  }
}

// The stack from just below the stack pointer (the red zone) to the end of
// its mapping, at most 256 KiB. After a stack overflow the pointer sits in
// the guard below the stack: then the stack is the mapping just above it.
// write() copies from memory that may not be readable without faulting: a bad
// address fails with EFAULT instead.
void writeStack(Out& out, std::uintptr_t sp) {
  constexpr std::uintptr_t kRedZone = 128;
  constexpr std::uintptr_t kGuardBytes = 64 * 1024;
  constexpr std::uintptr_t kMaxBytes = 256 * 1024;
  std::uintptr_t start = 0, end = 0;
  std::uintptr_t from = sp, to = sp;
  if (mappingFrom(sp, start, end) && (sp >= start || start - sp <= kGuardBytes)) {
    from = sp >= start + kRedZone ? sp - kRedZone : start;
    to = end - from > kMaxBytes ? from + kMaxBytes : end;
  }
  Text t;
  t.add("stack 0x").hex(from).add(" ").dec(static_cast<long long>(to - from));
  out.line(t);
  if (to > from) out.memory(reinterpret_cast<const void*>(from), to - from);
  out.line("");
  out.line("end stack");
}

// The registers of this thread now (kept apart: getcontext returns twice).
__attribute__((noinline)) bool captureRegisters(ucontext_t& uc) { return ::getcontext(&uc) == 0; }

void writeThreads(Out& out) {
  out.line("threads");
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[4096];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        const auto* e = reinterpret_cast<const dirent64*>(buf + off);
        off += e->d_reclen;
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        Text path;
        path.add("/proc/self/task/").add(e->d_name).add("/comm");
        Text line;
        line.add(e->d_name).add(" ");
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          char name[64];
          const ssize_t r = ::read(fd, name, sizeof name);
          ::close(fd);
          std::size_t n = 0;
          while (r > 0 && n < static_cast<std::size_t>(r) && name[n] != '\n') ++n;
          line.add(name, n);
        }
        out.line(line);
      }
    }
    ::close(dir);
  }
  out.line("end threads");
}

}  // namespace

bool dumpPath(char* out, std::size_t size, const char* folder, const char* app, std::time_t now,
              long utcOffsetSeconds, pid_t pid) {
  const long long local = static_cast<long long>(now) + utcOffsetSeconds;
  long long days = local / 86400;
  long long secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int y, m, d;
  civilFromDays(days, y, m, d);
  Text t;
  t.add(folder).add("/").add(app).add("-crash-").dec(y).pad(m, 2).pad(d, 2).add("_");
  t.pad(secs / 3600, 2).pad(secs / 60 % 60, 2).pad(secs % 60, 2);
  t.add("-").dec(pid).add(".dmp");
  if (t.full() || t.size() >= size) return false;
  std::memcpy(out, t.data(), t.size());
  out[t.size()] = '\0';
  return true;
}

Result write(const char* path, const char* app, const char* reason, const CrashSignal* crash,
             std::uint32_t exceptionCode, const std::uintptr_t* frames, std::size_t frameCount) {
  {
    // The folder is the part before the last '/'.
    char folder[4096];
    const char* slash = std::strrchr(path, '/');
    const std::size_t n = slash ? static_cast<std::size_t>(slash - path) : 0;
    if (n > 0 && n < sizeof folder) {
      std::memcpy(folder, path, n);
      folder[n] = '\0';
      os::createPrivateFolders(folder);
    }
  }
  const int fd = os::openPrivateFile(path, os::PrivateOpen::createNew);
  if (fd < 0) return Result::notCreated;
  Out out(fd);
  out.line("HALVIT-CRASH-DUMP 1");
  out.line(Text().add("app ").add(app));
  out.line(Text().add("pid ").dec(::getpid()));
  out.line(Text().add("thread ").dec(::gettid()));
  out.line(Text().add("reason ").add(reason));
  if (crash && crash->info) {
    Text signal;
    signal.add("signal ").dec(crash->signal).add(" code ").dec(crash->info->si_code);
    // Sent by a process (kill, tgkill, sigqueue): no faulting address, the
    // sender instead.
    if (crash->info->si_code <= 0)
      signal.add(" sent by pid ").dec(crash->info->si_pid).add(" uid ").dec(crash->info->si_uid);
    else
      signal.add(" address 0x").hex(reinterpret_cast<std::uintptr_t>(crash->info->si_addr));
    out.line(signal);
  }
  if (exceptionCode != 0) out.line(Text().add("exception 0x").hex(exceptionCode, 8));
  ucontext_t here;
  const ucontext_t* uc = crash && crash->context ? crash->context : nullptr;
  if (!uc && captureRegisters(here)) uc = &here;
  if (uc) {
    writeRegisters(out, *uc);
    writeStack(out, static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]));
  }
  out.line("frames");
  for (std::size_t i = 0; i < frameCount; ++i) out.line(Text().add("0x").hex(frames[i]));
  out.line("end frames");
  writeThreads(out);
  out.line("maps");
  out.file("/proc/self/maps");
  out.line("end maps");
  out.line("end");
  const bool ok = out.ok();
  return ::close(fd) == 0 && ok ? Result::written : Result::writeFailed;
}

}  // namespace halvit::crash_dump
