#pragma once
// The log files' sink: the library's rotating file scheme (size limit,
// "<stem>.N<ext>" for rotated files), with every file opened as a private
// file (mode 0600, never through a symbolic link).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace spdlog::sinks {
class sink;
}

namespace halvit::log {

// What a sink tells writers that bypass it (the crash report): the file's
// descriptor now (-1 while none is open) and how many records are in it.
struct SinkProgress {
  std::atomic<int> fd{-1};
  std::atomic<std::uint64_t> records{0};
};

// Opens `file` for appending; throws spdlog::spdlog_ex when it cannot be
// opened, as the library's own file sinks do. Each record is written to the
// file unbuffered; `progress`, when given, must outlive the sink.
std::shared_ptr<spdlog::sinks::sink> makePrivateRotatingFileSink(const std::filesystem::path& file,
                                                                 std::size_t maxBytes,
                                                                 std::size_t maxFiles,
                                                                 SinkProgress* progress = nullptr);

}  // namespace halvit::log
