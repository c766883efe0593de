#include "diagnostics/private_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "os/private_files.h"

namespace halvit::log {
namespace {

class PrivateRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  PrivateRotatingFileSink(std::filesystem::path file, std::size_t maxBytes, std::size_t maxFiles,
                          SinkProgress* progress, LostRecordsNote lostNote)
      : base_(std::move(file)),
        maxBytes_(maxBytes),
        maxFiles_(maxFiles),
        progress_(progress),
        lostNote_(std::move(lostNote)) {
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
    if (fd_ < 0) {
      // An earlier rotation could not reopen the file: try again, fresh.
      open(os::PrivateOpen::truncate);
      size_ = 0;
    }
    // Rotate only when the file really holds something, so a full disk does
    // not rotate on every record.
    if (size_ + formatted.size() > maxBytes_ && fileSize() > 0) {
      rotate();
      size_ = 0;
    }
    // The loss is told before the next record, so the gap shows where it is.
    if (lost_ > 0 && lostNote_) {
      const std::string note = lostNote_(lost_, lostWhy_);
      if (!writeWhole(note.data(), note.size())) recordLost();
      size_ += note.size();
    }
    lost_ = 0;
    if (!writeWhole(formatted.data(), formatted.size())) recordLost();
    size_ += formatted.size();
    if (progress_) progress_->records.fetch_add(1, std::memory_order_release);
  }

  void flush_() override {}

 private:
  // Straight to the descriptor, unbuffered: a record the worker has handled
  // is in the file, which the crash report's ordering relies on. A write
  // that stops part-way is cut back off, so the next record never continues
  // half of this one; false then, with the error kept.
  bool writeWhole(const char* data, std::size_t size) {
    const off_t start = ::lseek(fd_, 0, SEEK_END);
    std::size_t left = size;
    while (left > 0) {
      const ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        lostErrno_ = n < 0 ? errno : ENOSPC;
        if (left < size && start >= 0) ::ftruncate(fd_, start);
        return false;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Counted for the note, handled for the crash report's wait, and thrown
  // for the logger's error handler, which says once that writes fail.
  [[noreturn]] void recordLost() {
    ++lost_;
    lostWhy_ = std::strerror(lostErrno_);
    if (progress_) progress_->records.fetch_add(1, std::memory_order_release);
    spdlog::throw_spdlog_ex("failed writing to file " + base_.string(), lostErrno_);
  }

  std::string nameOf(std::size_t index) const {
    return spdlog::sinks::rotating_file_sink_mt::calc_filename(base_.string(), index);
  }

  void open(os::PrivateOpen how) {
    close();
    const int fd = os::openPrivateFile(base_.c_str(), how);
    if (fd < 0) spdlog::throw_spdlog_ex("Failed opening file " + base_.string() + " for writing", -fd);
    // Appending even after a truncating open, so records written past the
    // sink (the crash report's) are never overwritten.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_APPEND);
    fd_ = fd;
    if (progress_) progress_->fd.store(fd, std::memory_order_release);
  }

  void close() {
    if (fd_ < 0) return;
    if (progress_) progress_->fd.store(-1, std::memory_order_release);
    ::close(fd_);
    fd_ = -1;
  }

  std::size_t fileSize() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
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
  SinkProgress* const progress_;
  const LostRecordsNote lostNote_;
  int fd_ = -1;
  std::size_t size_ = 0;
  std::uint64_t lost_ = 0;  // records not written since the last one that was
  int lostErrno_ = 0;
  std::string lostWhy_;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> makePrivateRotatingFileSink(const std::filesystem::path& file,
                                                                 std::size_t maxBytes,
                                                                 std::size_t maxFiles,
                                                                 SinkProgress* progress,
                                                                 LostRecordsNote lostNote) {
  return std::make_shared<PrivateRotatingFileSink>(file, maxBytes, maxFiles, progress,
                                                   std::move(lostNote));
}

}  // namespace halvit::log
