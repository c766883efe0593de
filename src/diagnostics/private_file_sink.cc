#include "diagnostics/private_file_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "os/private_files.h"

namespace halvit::log {
namespace {

class PrivateRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  PrivateRotatingFileSink(std::filesystem::path file, std::size_t maxBytes, std::size_t maxFiles)
      : base_(std::move(file)), maxBytes_(maxBytes), maxFiles_(maxFiles) {
    open(os::PrivateOpen::append);
    size_ = fileSize();
  }
  // The last write or flush may have come from the log worker: taking the
  // sink's lock orders it before the file closes and the sink's memory goes.
  ~PrivateRotatingFileSink() override {
    std::lock_guard<std::mutex> lock(mutex_);
    close();
  }

 protected:
  // Called under the sink's mutex, on the log worker.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (!file_) {
      // An earlier rotation could not reopen the file: try again, fresh.
      open(os::PrivateOpen::truncate);
      size_ = 0;
    }
    std::size_t newSize = size_ + formatted.size();
    // Rotate only when the file really holds something, so a full disk does
    // not rotate on every record.
    if (newSize > maxBytes_) {
      std::fflush(file_);
      if (fileSize() > 0) {
        rotate();
        newSize = formatted.size();
      }
    }
    if (std::fwrite(formatted.data(), 1, formatted.size(), file_) != formatted.size())
      spdlog::throw_spdlog_ex("failed writing to file " + base_.string(), errno);
    size_ = newSize;
  }

  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  std::string nameOf(std::size_t index) const {
    return spdlog::sinks::rotating_file_sink_mt::calc_filename(base_.string(), index);
  }

  void open(os::PrivateOpen how) {
    close();
    const int fd = os::openPrivateFile(base_.c_str(), how);
    if (fd < 0) spdlog::throw_spdlog_ex("Failed opening file " + base_.string() + " for writing", -fd);
    file_ = ::fdopen(fd, "a");
    if (!file_) {
      const int error = errno;
      ::close(fd);
      spdlog::throw_spdlog_ex("Failed opening file " + base_.string() + " for writing", error);
    }
  }

  void close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

  std::size_t fileSize() const {
    struct stat st {};
    return file_ && ::fstat(::fileno(file_), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  }

  // log.txt -> log.1.txt -> log.2.txt ...; the oldest beyond maxFiles is
  // replaced. rename() replaces a link planted under a target name instead
  // of writing through it.
  void rotate() {
    close();
    for (std::size_t i = maxFiles_; i > 0; --i) {
      const std::string src = nameOf(i - 1);
      struct stat st {};
      if (::lstat(src.c_str(), &st) != 0) continue;
      const std::string target = nameOf(i);
      if (::rename(src.c_str(), target.c_str()) != 0) {
        const int error = errno;
        // Empty the live file anyway so it cannot grow past its limit.
        open(os::PrivateOpen::truncate);
        size_ = 0;
        spdlog::throw_spdlog_ex("rotating_file_sink: failed renaming " + src + " to " + target, error);
      }
    }
    open(os::PrivateOpen::truncate);
  }

  const std::filesystem::path base_;
  const std::size_t maxBytes_;
  const std::size_t maxFiles_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> makePrivateRotatingFileSink(const std::filesystem::path& file,
                                                                 std::size_t maxBytes,
                                                                 std::size_t maxFiles) {
  return std::make_shared<PrivateRotatingFileSink>(file, maxBytes, maxFiles);
}

}  // namespace halvit::log
