#pragma once
// The files the program keeps (settings, identity, saved sources, protected
// secrets): replaced whole, so a reader sees either the old or the new
// content, and read only when they are this user's own.
#include <cstddef>
#include <string>
#include <string_view>

#include "diagnostics/ui_text.h"

namespace halvit {

// The most a kept file may hold. None the program writes comes near it (a
// full settings file is some tens of KiB), and none larger is written; a
// larger one found is refused unread, so that no file (a sparse 8 GiB one,
// a runaway tool's output) costs more than a moment to look at.
inline constexpr std::size_t kMaxKeptFileBytes = std::size_t{1} << 20;

// A kept file as read: its bytes, or why it may not be trusted.
struct KeptFileRead {
  enum class State { missing, read, refused };
  State state = State::missing;
  std::string bytes;    // with `read`
  std::string problem;  // with `refused`: "it belongs to another user (uid 65534)"...
  UiText reason;        // with `refused`: the same with the file's path, as the page words it
};
// Reads `path` when it is a regular file of this user's with no other name
// (a hard link would let whoever made it keep and change our file, and our
// replacing it would part the two in silence) and at most kMaxKeptFileBytes;
// never through a symbolic link, never blocking on a FIFO or a device.
KeptFileRead readKeptFile(const std::string& path);

// Writes `bytes` to a temporary file beside `path` (mode 0600), flushes it to
// disk and renames it over `path`. False, with no temporary file left and
// the old file untouched, when any step (open, write, flush, close, rename)
// fails, the path is empty or `bytes` is larger than kMaxKeptFileBytes.
bool writeFileAtomic(const std::string& path, std::string_view bytes);
// The same; on failure `failure` says which step failed, on which file, and why.
bool writeFileAtomic(const std::string& path, std::string_view bytes, std::string& failure);
// What a failed write came to: `text` as above, the errno of the step that
// failed (0 for an empty path, EFBIG for bytes past the bound), and the file
// the user knows it by (`path`, not the temporary file).
struct AtomicWriteFailure {
  std::string text;
  int error = 0;
  std::string file;
};
bool writeFileAtomic(const std::string& path, std::string_view bytes, AtomicWriteFailure& failure);

}  // namespace halvit
