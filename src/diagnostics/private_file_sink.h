#pragma once
// The log files' sink: the library's rotating file scheme (size limit,
// "<stem>.N<ext>" for rotated files), with every file opened as a private
// file (mode 0600, never through a symbolic link).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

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

// The record a sink writes ahead of the next one it can write after it
// lost `lost` records, `why` being the last write's error; a whole line,
// its line end included.
using LostRecordsNote = std::function<std::string(std::uint64_t lost, const std::string& why)>;

// Opens `file` for appending; throws spdlog::spdlog_ex when it cannot be
// opened, as the library's own file sinks do. Each record is written to the
// file unbuffered and whole or not at all: a write that fails part-way (a
// full disk) is cut back off the file, and the record counts as lost until
// `lostNote`'s record can be written. `progress`, when given, must outlive
// the sink.
std::shared_ptr<spdlog::sinks::sink> makePrivateRotatingFileSink(const std::filesystem::path& file,
                                                                 std::size_t maxBytes,
                                                                 std::size_t maxFiles,
                                                                 SinkProgress* progress = nullptr,
                                                                 LostRecordsNote lostNote = {});

}  // namespace halvit::log
