/*
 * Turns code addresses into readable names by two routes. An ordinary caller goes through
 * describe, which searches a module table kept for the life of the process. A signal handler goes
 * through nameFromSignal, which runs the same executable again, passes it a text request over a
 * socket pair and reads back one line per address. A constructor catches that second copy before
 * main, and it searches with the same describeIn. Addresses still unnamed afterwards are filled in
 * from the memory map alone. One deadline covers sending, reading and waiting for the helper to
 * exit.
 */
#include "diagnostics/crash_symbolizer.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <iterator>
#include <sstream>
#include <vector>

#include "diagnostics/process_maps.h"
#include "diagnostics/signal_safe_text.h"

extern char** environ;

namespace halvit::crash_symbolizer {
namespace {

// argv[1] of the helper copy of this program.
constexpr char kHelperFlag[] = "--halvit-crash-symbolizer";

std::string hexText(unsigned long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llX", v);
  return buf;
}

std::string afterLastSlash(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  // A name that is not mangled, such as a plain C function's, gives a nonzero status and is kept
  // as it stands.
  std::string text = status == 0 && plain ? plain.get() : name;
  // Leaves room for what describeIn appends: a Name holds 2047 characters and a NUL, so 47 remain
  // for the offset and source line.
  if (text.size() > 2000) text.resize(2000);
  return text;
}

std::string describeIn(Dwfl* dwfl, std::uintptr_t address, std::uintptr_t lookup) {
  std::string text;
  Dwfl_Module* module = dwfl ? dwfl_addrmodule(dwfl, lookup) : nullptr;
  if (module) {
    GElf_Off offset = 0;
    GElf_Sym sym;
    if (const char* name =
            dwfl_module_addrinfo(module, lookup, &offset, &sym, nullptr, nullptr, nullptr)) {
      // The offset found belongs to `lookup`, so the difference is added back to print the real
      // address. With a symbol at 0x401200, address 0x401234 and lookup 0x401233, this is 0x33 + 1
      // = 0x34.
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
  // Also the result when there is no module table at all, so a failed symbol load still gives one
  // line per address.
  if (text.empty()) text = hexText(address);
  return text;
}

const Dwfl_Callbacks kCallbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                   nullptr};

// This process's modules, read once.
Dwfl* ownSymbols() {
  static std::atomic<Dwfl*> ready{nullptr};
  if (Dwfl* dwfl = ready.load()) return dwfl;
  Dwfl* dwfl = dwfl_begin(&kCallbacks);
  if (!dwfl) return nullptr;
  dwfl_report_begin(dwfl);
  // A failure is not remembered: `ready` stays null and the next call tries again. After a success
  // the table is fixed, so a module loaded later is not in it.
  if (dwfl_linux_proc_report(dwfl, ::getpid()) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
    dwfl_end(dwfl);
    return nullptr;
  }
  Dwfl* none = nullptr;
  // A failed exchange stores the winner's pointer in `none`, which is what the losing thread
  // returns after freeing its own table.
  if (!ready.compare_exchange_strong(none, dwfl)) {
    dwfl_end(dwfl);  // another thread was first
    return none;
  }
  return dwfl;
}

// The crashed process's modules, from the map it sent.
Dwfl* symbolsFromMap(std::string& maps) {
  Dwfl* dwfl = dwfl_begin(&kCallbacks);
  if (!dwfl) return nullptr;
  std::FILE* in = ::fmemopen(maps.data(), maps.size(), "r");
  dwfl_report_begin(dwfl);
  const bool ok = in && dwfl_linux_proc_maps_report(dwfl, in) == 0;
  if (in) std::fclose(in);
  if (!ok || dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
    dwfl_end(dwfl);
    return nullptr;
  }
  return dwfl;
}

// The helper: reads "<count>\n", that many "<address> <lookup>\n" lines in
// hexadecimal and then the module map until the end; writes one name per
// address, a line each.
int serveAsHelper() {
  std::string input;
  char buf[65536];
  // Reads to the end of the input before answering. The sender writes its whole request before it
  // reads, and its shutdown of the write side is what ends this loop.
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream in(input);
  std::size_t count = 0;
  // The count is decimal and is read before std::hex takes effect: "63" must mean 63 addresses,
  // not 0x63 = 99.
  if (!(in >> count)) return 2;
  std::vector<Address> addresses(count);
  for (auto& a : addresses)
    if (!(in >> std::hex >> a.address >> a.lookup)) return 2;
  // Skips the newline after the last lookup, so the map text starts at its first line.
  in.ignore(1);
  std::string maps(std::istreambuf_iterator<char>(in), {});
  Dwfl* dwfl = symbolsFromMap(maps);
  std::string out;
  for (const auto& a : addresses) {
    std::string name = describeIn(dwfl, a.address, a.lookup);
    // The reader pairs names with addresses by counting newlines; a stray one inside a name would
    // shift every later name by one.
    for (char& c : name)
      if (c == '\n' || c == '\r') c = ' ';
    out += name + "\n";
  }
  if (dwfl) dwfl_end(dwfl);
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Runs before main: a copy started as the helper does its one job and ends,
// without the program's own start-up.
__attribute__((constructor)) void runAsHelper(int argc, char** argv, char**) {
  if (argc == 2 && std::strcmp(argv[1], kHelperFlag) == 0) ::_exit(serveAsHelper());
}

// ---- Below: async-signal-safe only. ----

long long monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Waits for `events` on `fd` until `deadlineMs`.
bool ready(int fd, short events, long long deadlineMs) {
  for (;;) {
    // Worked out again on each pass, so interrupted polls cannot stretch the wait past the
    // deadline.
    const long long left = deadlineMs - monotonicMs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool sendAll(int fd, const char* data, std::size_t size, long long deadlineMs) {
  while (size > 0) {
    // A helper that has died gives an error here instead of raising SIGPIPE, and a full socket
    // returns at once so that the waiting happens in ready, under the deadline.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!ready(fd, POLLOUT, deadlineMs)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void nameFromMap(const Address* addresses, std::size_t count, Name* names) {
  process_maps::forEachMapping([&](unsigned long long lo, unsigned long long hi,
                                   unsigned long long offset, const char* path) {
    if (path[0] != '/') return false;
    const char* slash = std::strrchr(path, '/');
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i][0] || addresses[i].lookup < lo || addresses[i].lookup >= hi) continue;
      FixedText<kNameBytes - 1> t;
      // lo - offset is where the file's first byte would lie. For a mapping at 0x7f0000028000 with
      // offset 0x28000, address 0x7f0000029234 prints as +0x29234.
      t.add(slash + 1).add("+0x").hex(addresses[i].address - (lo - offset));
      std::memcpy(names[i], t.c_str(), t.size() + 1);
    }
    return false;
  });
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i][0]) continue;
    FixedText<kNameBytes - 1> t;
    t.add("0x").hex(addresses[i].address);
    std::memcpy(names[i], t.c_str(), t.size() + 1);
  }
}

// Starts the helper with `socket` as its standard input and output, using
// system calls alone in the child: a bare clone runs no fork handlers, so a
// lock the crashed thread holds cannot stop it.
pid_t startHelper(int socket) {
  // Without sharing flags the child gets its own copy of memory, as after a fork. SIGCHLD as the
  // exit signal lets a plain waitpid collect it.
  const long pid = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid != 0) return static_cast<pid_t>(pid);
  // The socket can be 0 or 1 if the program runs with those closed. dup2 onto the same number
  // changes nothing and would leave close-on-exec set, so exec would close the helper's input or
  // output.
  if (socket <= STDOUT_FILENO) socket = static_cast<int>(::syscall(SYS_fcntl, socket, F_DUPFD, 3));
  ::syscall(SYS_dup2, socket, STDIN_FILENO);
  ::syscall(SYS_dup2, socket, STDOUT_FILENO);
  static char flag[sizeof kHelperFlag];
  std::memcpy(flag, kHelperFlag, sizeof flag);
  static char name[] = "halvit-crash-symbolizer";
  // Two entries, because runAsHelper acts only when argc is 2 and argv[1] is the flag.
  char* argv[] = {name, flag, nullptr};
  ::syscall(SYS_execve, "/proc/self/exe", argv, environ);
  ::syscall(SYS_exit_group, 127);
  return 0;
}

bool sendRequest(int fd, const Address* addresses, std::size_t count, long long deadlineMs) {
  FixedText<64> line;
  line.dec(static_cast<long long>(count)).add("\n");
  if (!sendAll(fd, line.data(), line.size(), deadlineMs)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    line.clear();
    line.hex(addresses[i].address).add(" ").hex(addresses[i].lookup).add("\n");
    if (!sendAll(fd, line.data(), line.size(), deadlineMs)) return false;
  }
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return false;
  char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t r = ::read(maps, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (!(ok = sendAll(fd, buf, static_cast<std::size_t>(r), deadlineMs))) break;
  }
  ::close(maps);
  // Closes only the sending direction: the helper sees the end of its input while its answer can
  // still come back.
  return ok && ::shutdown(fd, SHUT_WR) == 0;
}

void readNames(int fd, Name* names, std::size_t count, long long deadlineMs) {
  // Both carry over between reads, so a name split across two chunks continues where it stopped.
  std::size_t index = 0, length = 0;
  char buf[4096];
  while (index < count && ready(fd, POLLIN, deadlineMs)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && index < count; ++i) {
      if (buf[i] == '\n') {
        names[index++][length] = '\0';
        length = 0;
      } else if (length + 1 < kNameBytes) {
        // Characters beyond the buffer are dropped up to the next newline, keeping the last byte
        // for the NUL.
        names[index][length++] = buf[i];
      }
    }
  }
  // A name cut short by the deadline is not used.
  if (index < count) names[index][0] = '\0';
}

}  // namespace

std::string describe(std::uintptr_t address, std::uintptr_t lookup) {
  return describeIn(ownSymbols(), address, lookup);
}

void nameFromSignal(const Address* addresses, std::size_t count, Name* names, int timeoutMs) {
  // An empty name means "not named yet": nameFromMap fills exactly those, whichever step above
  // failed or ran out of time.
  for (std::size_t i = 0; i < count; ++i) names[i][0] = '\0';
  const long long deadlineMs = monotonicMs() + timeoutMs;
  int pair[2];
  if (count > 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    // Our copy of the helper's end is closed straight after, so the helper's exit reaches
    // readNames as end of stream instead of a wait for the deadline.
    const pid_t helper = startHelper(pair[1]);
    ::close(pair[1]);
    if (helper > 0) {
      if (sendRequest(pair[0], addresses, count, deadlineMs)) readNames(pair[0], names, count, deadlineMs);
      int status = 0;
      // Collects the helper so no zombie is left, checking every 5 ms and killing it once the
      // deadline has passed.
      while (::waitpid(helper, &status, WNOHANG) == 0) {
        if (monotonicMs() >= deadlineMs) {
          ::kill(helper, SIGKILL);
          ::waitpid(helper, &status, 0);
          break;
        }
        const timespec pause{0, 5 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
      }
    }
    ::close(pair[0]);
  }
  nameFromMap(addresses, count, names);
}

}  // namespace halvit::crash_symbolizer
