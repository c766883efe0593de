#pragma once
// Files of one folder served by the path of a request address: nothing
// outside the folder is ever opened, whatever the path spells (".."
// segments, percent-encoded forms of them, symbolic links leading out).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvit::os {

// The folder-relative path that an address path names, percent-decoded once:
// "/" and "" name "index.html", a trailing "/" (or "/.") names the
// folder's "index.html". Nothing for a path with a ".." segment (before or after
// decoding), a malformed escape, an encoded "/" or NUL, or a backslash.
std::optional<std::string> folderRelativePath(std::string_view uriPath);

enum class FolderFileError {
  none,
  badPath,    // refused by folderRelativePath
  outside,    // resolving it leaves the folder (a symbolic link leading out)
  notFound,
  notAFile,   // a folder, device or socket
  tooLarge,
};

struct FolderFile {
  FolderFileError error = FolderFileError::none;
  std::string bytes;
  std::string mimeType;
};

// Reads the file that `uriPath` names beneath `folder`. The path is resolved
// by the kernel beneath the folder, so a link swapped in after the check
// still cannot lead out.
FolderFile readFolderFile(const std::filesystem::path& folder, std::string_view uriPath);

// The content type served for a file name, by its extension.
std::string mimeTypeFor(std::string_view name);

}  // namespace halvit::os
