/*
 * Points descriptors 1 and 2 at scratch files, which also catches output written past stdio; a
 * duplicate of each old descriptor is kept so the destructor can put it back before deleting the
 * file.
 */
#include "ui-host/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "ui-host/child_process.h"

namespace halvit::testing {

namespace {

std::string scratchFile(const char* name) {
  // Separates captures within one process, as the pid does between processes: the first capture
  // takes 0 and 1.
  static std::atomic<int> serial{0};
  return (std::filesystem::temp_directory_path() /
          ("halvit-" + std::string(name) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(serial++)))
      .string();
}

}  // namespace

StdoutCapture::StdoutCapture() {
  redirect(out_, scratchFile("stdout"));
  redirect(err_, scratchFile("stderr"));
}

StdoutCapture::~StdoutCapture() {
  restore(out_);
  restore(err_);
}

std::string StdoutCapture::out() const { return read(out_); }
std::string StdoutCapture::err() const { return read(err_); }

void StdoutCapture::redirect(Stream& stream, const std::string& path) {
  // Text buffered earlier belongs to the old destination; unflushed, it would land in the file.
  std::fflush(nullptr);
  stream.path = path;
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) return;
  stream.saved = ::dup(stream.fd);
  ::dup2(file, stream.fd);
  ::close(file);
}

void StdoutCapture::restore(Stream& stream) {
  std::fflush(nullptr);
  // Still -1 if the scratch file could not be opened, when nothing was redirected.
  if (stream.saved >= 0) {
    ::dup2(stream.saved, stream.fd);
    ::close(stream.saved);
  }
  std::error_code ignored;
  std::filesystem::remove(stream.path, ignored);
}

std::string StdoutCapture::read(const Stream& stream) {
  std::fflush(nullptr);
  return readFile(stream.path);
}

}  // namespace halvit::testing
