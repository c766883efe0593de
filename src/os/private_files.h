#pragma once
// Files and folders only this user can read: the log folder, its logs and the
// crash dumps written beside them. A file is never opened through a symbolic
// link, so nobody who can write into a log folder can redirect our writes.
#include <filesystem>

namespace halvit::os {

// Creates every missing folder of `path` with mode 0700; folders that exist
// are left as they are. True when `path` is a directory afterwards.
bool createPrivateFolders(const std::filesystem::path& path);
// The same, async-signal-safe (the crash handler creates its dump folder).
bool createPrivateFolders(const char* path);

// `path` as a folder only this user can enter: missing folders are created
// 0700, and the folder must then be a directory owned by this user (a link
// to one counts unless `links` refuses it); it loses any group and other
// access. False otherwise.
enum class FolderLink { follow, refuse };
bool ensurePrivateFolder(const std::filesystem::path& path, FolderLink links = FolderLink::follow);

enum class PrivateOpen {
  append,     // create or append
  truncate,   // create or empty
  createNew,  // only a file that does not exist yet
};

// Opens `path` for writing, creating it with mode 0600. Never follows a
// symbolic link in the last component; an existing file must be a regular
// file owned by this user with no other hard link, and is set to 0600. A FIFO
// or device fails at once instead of blocking. Returns the descriptor
// (close-on-exec), or -errno. Async-signal-safe: the crash handler uses it.
int openPrivateFile(const char* path, PrivateOpen how);
// The same for `name` inside the open folder `folder` (or AT_FDCWD).
int openPrivateFileAt(int folder, const char* name, PrivateOpen how);

}  // namespace halvit::os
