#pragma once
// The files the program keeps (settings, identity, saved sources, protected
// secrets): replaced whole, so a reader sees either the old or the new
// content, and read only when they are this user's own.
#include <cstddef>
#include <string>
#include <string_view>

#include "diagnostics/ui_text.h"
#include "os/kept_files.h"

namespace halvit {

using os::kMaxKeptFileBytes;

// A kept file as read: its bytes, or why it may not be trusted.
struct KeptFileRead {
  enum class State { missing, read, refused };
  State state = State::missing;
  std::string bytes;    // with `read`
  std::string problem;  // with `refused`: "it belongs to another user (uid 65534)"...
  UiText reason;        // with `refused`: the same with the file's path, as the page words it
};
// Reads `path` as os::readKeptBytes does (a regular file of this user's with
// no other name, at most kMaxKeptFileBytes, never through a link or
// blocking), with the words for a refusal.
KeptFileRead readKeptFile(const std::string& path);
// The words for what os::readKeptBytes found at `path`.
KeptFileRead keptFileRead(const std::string& path, os::KeptBytes found);

// Writes `bytes` to a temporary file made new beside `path` (mode 0600),
// flushes it to disk and renames it over `path` (os::replaceKeptFile).
// False, with no temporary file left and the old file untouched, when any
// step (open, write, flush, close, rename) fails, the path is empty or
// `bytes` is larger than kMaxKeptFileBytes.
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
