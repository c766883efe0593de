#pragma once
// The log files' sink: the library's rotating file scheme (size limit,
// "<stem>.N<ext>" for rotated files), with every file opened as a private
// file (mode 0600, never through a symbolic link).
#include <cstddef>
#include <filesystem>
#include <memory>

namespace spdlog::sinks {
class sink;
}

namespace halvit::log {

// Opens `file` for appending; throws spdlog::spdlog_ex when it cannot be
// opened, as the library's own file sinks do.
std::shared_ptr<spdlog::sinks::sink> makePrivateRotatingFileSink(const std::filesystem::path& file,
                                                                 std::size_t maxBytes,
                                                                 std::size_t maxFiles);

}  // namespace halvit::log
