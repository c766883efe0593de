/*
 * Turns a request path into file bytes and a content type. readFolderFile has folderRelativePath
 * decode and check the text of the path, then lets the kernel resolve the result beneath the
 * opened folder, which covers the links that a text check cannot see. Type and size are checked on
 * the open descriptor before the bytes are read. A failure comes back in the error field, not as
 * an exception from these checks.
 */
#include "os/folder_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace halvit::os {

namespace {

// Web UI files are small; anything larger is not one of them.
constexpr std::int64_t kMaxFileBytes = 64 * 1024 * 1024;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDotDot(std::string_view segment) { return segment == ".."; }

// Owns one descriptor and closes it on every return path; a negative value means the open failed
// and nothing is closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// RESOLVE_BENEATH makes the kernel refuse a step that leaves dirFd, through ".." or a link;
// RESOLVE_NO_MAGICLINKS refuses links like those in /proc/self/fd. Returns -1 with errno set on
// failure.
int openBeneath(int dirFd, const std::string& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how));
}

}  // namespace

// Decodes first, then rebuilds the path from its segments, dropping empty and "." ones:
// "/a%20b//./c/" becomes "a b/c/index.html".
std::optional<std::string> folderRelativePath(std::string_view uriPath) {
  std::string decoded;
  decoded.reserve(uriPath.size());
  for (std::size_t i = 0; i < uriPath.size(); ++i) {
    char c = uriPath[i];
    if (c == '%') {
      if (i + 2 >= uriPath.size()) return std::nullopt;
      const int hi = hexValue(uriPath[i + 1]);
      const int lo = hexValue(uriPath[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2e" gives 2 * 16 + 14 = 46, a dot, so "%2e%2e" meets the ".." check below. "%252e"
      // becomes the plain text "%2e" and is not decoded again.
      c = static_cast<char>(hi * 16 + lo);
      // An encoded separator would hide a segment from the checks below.
      if (c == '/' || c == '\0') return std::nullopt;
      i += 2;
    } else if (c == '\0') {
      return std::nullopt;
    }
    if (c == '\\') return std::nullopt;
    decoded.push_back(c);
  }

  std::string relative;
  std::size_t start = 0;
  // The <= lets an empty path or a trailing slash yield one last empty segment; start then passes
  // the size and the loop ends.
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view segment(decoded.data() + start, end - start);
    if (isDotDot(segment)) return std::nullopt;
    if (!segment.empty() && segment != ".") {
      if (!relative.empty()) relative.push_back('/');
      relative.append(segment);
    }
    start = end + 1;
  }
  // A last segment that is empty or "." names its folder.
  const std::string_view last = std::string_view(decoded).substr(decoded.rfind('/') + 1);
  const bool namesFolder = last.empty() || last == ".";
  if (namesFolder) relative += relative.empty() ? "index.html" : "/index.html";
  return relative;
}

FolderFile readFolderFile(const std::filesystem::path& folder, std::string_view uriPath) {
  FolderFile file;
  const auto relative = folderRelativePath(uriPath);
  if (!relative) {
    file.error = FolderFileError::badPath;
    return file;
  }
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    file.error = FolderFileError::notFound;
    return file;
  }
  Fd fd(openBeneath(dir.get(), *relative));
  if (fd.get() < 0) {
    // EXDEV is a path leading out, ELOOP a refused magic link or too many links. Other failures, a
    // denied permission among them, become notFound.
    file.error = errno == EXDEV || errno == ELOOP ? FolderFileError::outside : FolderFileError::notFound;
    return file;
  }
  struct stat st {};
  // Asked of the open descriptor, not the path, so the file checked is the file read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    file.error = FolderFileError::notAFile;
    return file;
  }
  if (st.st_size > kMaxFileBytes) {
    file.error = FolderFileError::tooLarge;
    return file;
  }
  // Regular files do not block; the flag only kept a FIFO's open from waiting.
  ::fcntl(fd.get(), F_SETFL, 0);
  file.bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it goes on from got. If the file shrank after
  // fstat, read gives 0 early and the resize below trims the rest.
  while (got < file.bytes.size()) {
    const ssize_t n = ::read(fd.get(), file.bytes.data() + got, file.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  file.bytes.resize(got);
  // Uses the resolved name, so "/" gets the type of index.html.
  file.mimeType = mimeTypeFor(*relative);
  return file;
}

std::string mimeTypeFor(std::string_view name) {
  static constexpr struct {
    std::string_view extension;
    std::string_view type;
  } kTypes[] = {
      {".html", "text/html"},          {".htm", "text/html"},
      {".js", "text/javascript"},      {".mjs", "text/javascript"},
      {".css", "text/css"},            {".json", "application/json"},
      {".svg", "image/svg+xml"},       {".png", "image/png"},
      {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},           {".webp", "image/webp"},
      {".ico", "image/x-icon"},        {".woff", "font/woff"},
      {".woff2", "font/woff2"},        {".ttf", "font/ttf"},
      {".txt", "text/plain"},          {".wasm", "application/wasm"},
  };
  // Only the last dot counts, and not one in a folder name: "v1.2/readme" has a slash after its
  // dot and gets the fallback type. "A.PNG" is lowered to ".png" before the lookup.
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    std::string extension(name.substr(dot));
    for (char& c : extension)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& t : kTypes)
      if (t.extension == extension) return std::string(t.type);
  }
  return "application/octet-stream";
}

}  // namespace halvit::os
