#pragma once
// Reads this process's memory map (/proc/self/maps) with async-signal-safe
// calls only, for the crash report.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace halvit::process_maps {

inline bool parseHex(const char*& p, unsigned long long& v) {
  const char* start = p;
  v = 0;
  for (;; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9') digit = *p - '0';
    else if (*p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
    else break;
    v = v * 16 + static_cast<unsigned>(digit);
  }
  return p != start;
}

inline const char* skipField(const char* p) {
  while (*p == ' ') ++p;
  while (*p && *p != ' ') ++p;
  while (*p == ' ') ++p;
  return p;
}

// One line of the map: "lo-hi perms offset dev inode   path".
inline bool parseMapping(const char* p, unsigned long long& lo, unsigned long long& hi,
                         unsigned long long& offset, const char*& path) {
  if (!parseHex(p, lo) || *p++ != '-' || !parseHex(p, hi)) return false;
  p = skipField(p);  // to the offset
  if (!parseHex(p, offset)) return false;
  p = skipField(skipField(p));  // past the device and the inode
  path = p;
  return true;
}

// Reads /proc/self/maps line by line and calls `visit(start, end, offset,
// path)` for each mapping until it returns true.
template <typename Visit>
void forEachMapping(Visit visit) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  std::size_t have = 0;
  for (;;) {
    const ssize_t r = ::read(fd, buf + have, sizeof buf - 1 - have);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    have += static_cast<std::size_t>(r);
    buf[have] = '\0';
    char* line = buf;
    char* nl;
    while ((nl = std::strchr(line, '\n')) != nullptr) {
      *nl = '\0';
      unsigned long long lo = 0, hi = 0, offset = 0;
      const char* path = "";
      if (parseMapping(line, lo, hi, offset, path) && visit(lo, hi, offset, path)) {
        ::close(fd);
        return;
      }
      line = nl + 1;
    }
    have = static_cast<std::size_t>(buf + have - line);
    std::memmove(buf, line, have);
    if (have >= sizeof buf - 1) have = 0;  // a line longer than the buffer: skip it
  }
  ::close(fd);
}

}  // namespace halvit::process_maps
