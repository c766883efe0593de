#include "diagnostics/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "diagnostics/atomic_file.h"

namespace halvit {

bool readJsonFile(const std::string& path, nlohmann::json& out) {
  if (path.empty()) return false;
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  if (!in) return false;
  out = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  return out.is_object();
}

bool writeJsonFileAtomic(const std::string& path, const nlohmann::json& value) {
  std::string failure;
  return writeJsonFileAtomic(path, value, failure);
}

bool writeJsonFileAtomic(const std::string& path, const nlohmann::json& value, std::string& failure) {
  failure.clear();
  if (path.empty()) {
    failure = "no path";
    return false;
  }
  std::string text;
  try {
    text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    failure = "a value is not valid UTF-8";
    return false;
  }
  return writeFileAtomic(path, text, failure);
}

JsonFileRead readJsonObjectFile(const std::string& path, nlohmann::json& out) {
  JsonFileRead read;
  if (path.empty()) return read;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return read;
    read.state = JsonFileRead::State::damaged;
    read.problem = std::string("it cannot be opened (") + std::strerror(errno) + ")";
    return read;
  }
  std::string text;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) read.problem = "it is not a file";
  char buffer[8192];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      read.problem = std::string("it cannot be read (") + std::strerror(errno) + ")";
    }
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (ok) {
    try {
      nlohmann::json doc = nlohmann::json::parse(text, nullptr, true, false);
      if (doc.is_object()) {
        out = std::move(doc);
        read.state = JsonFileRead::State::object;
        return read;
      }
      read.problem = "it holds JSON but no object";
    } catch (const nlohmann::json::parse_error& e) {
      // "[json.exception.parse_error.101] parse error at line 3, column 3: ..."
      std::string what = e.what();
      if (const auto at = what.find("] "); what.starts_with("[json.exception") && at != std::string::npos)
        what.erase(0, at + 2);
      read.problem = "it is not valid JSON: " + what;
    }
  }
  read.state = JsonFileRead::State::damaged;
  return read;
}

}  // namespace halvit
