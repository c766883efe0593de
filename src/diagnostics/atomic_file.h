#pragma once
// Replacing a file whole: a reader sees either the old or the new content.
#include <string>
#include <string_view>

namespace halvit {

// Writes `bytes` to a temporary file beside `path` (mode 0600), flushes it to
// disk and renames it over `path`. False, with no temporary file left and
// the old file untouched, when any step (open, write, flush, close, rename)
// fails or the path is empty.
bool writeFileAtomic(const std::string& path, std::string_view bytes);
// The same; on failure `failure` says which step failed, on which file, and why.
bool writeFileAtomic(const std::string& path, std::string_view bytes, std::string& failure);
// What a failed write came to: `text` as above, the errno of the step that
// failed (0 for an empty path), and the file the user knows it by (`path`,
// not the temporary file).
struct AtomicWriteFailure {
  std::string text;
  int error = 0;
  std::string file;
};
bool writeFileAtomic(const std::string& path, std::string_view bytes, AtomicWriteFailure& failure);

}  // namespace halvit
