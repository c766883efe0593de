#pragma once
// The one way the files the program keeps (settings, identity, saved
// sources, the window's placement, protected secrets and their key) are
// read, replaced, made and removed. A file in a kept folder (kept_folder.h)
// is reached through the folder the run opened, by its name alone; a file
// elsewhere (a test's) through its folder as it is at the call.
//
// A read takes only a regular file of the user's with one name (a hard link
// would let whoever made it keep and change our file) of at most
// kMaxKeptFileBytes, never through a link, never blocking on a FIFO or a
// device. A replacement is written to a temporary file made new in the same
// folder (never through a link, never over a file already there), flushed
// and renamed over the file.
//
// Any thread may call these. The words for a refusal are the caller's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/private_files.h"

namespace halvit::os {

// The most a kept file may hold. None the program writes comes near it (a
// full settings file is some tens of KiB), and none larger is written; a
// larger one found is refused unread, so that no file (a sparse 8 GiB one,
// a runaway tool's output) costs more than a moment to look at.
inline constexpr std::size_t kMaxKeptFileBytes = std::size_t{1} << 20;

struct KeptFileRefusal {
  enum class Why { none, cannotOpen, link, notFile, otherUser, hardLink, tooLarge, cannotRead };
  Why why = Why::none;
  int error = 0;             // cannotOpen, cannotRead: the errno
  std::uint64_t number = 0;  // otherUser: the owner's uid; tooLarge: its size (0: grew past the bound while read)
  unsigned kind = 0;         // notFile: its S_IFMT bits
};

struct KeptBytes {
  enum class State { missing, read, refused };
  State state = State::missing;
  std::string bytes;  // with `read`
  unsigned mode = 0;  // with `read`: its permission bits
  KeptFileRefusal refusal;
};
KeptBytes readKeptBytes(const std::string& path);

struct KeptWriteFailure {
  enum class Step { none, noPath, tooLarge, folder, create, write, flush, close, replace };
  Step step = Step::none;
  int error = 0;     // the errno of the step (EFBIG for tooLarge)
  std::string file;  // the file the step failed on: the temporary, the file, or its folder
};
// Replaces `path` whole with `bytes`, as above. False, with no temporary
// file left and the old file untouched, when a step fails.
bool replaceKeptFile(const std::string& path, std::string_view bytes, KeptWriteFailure& failure);
// Makes `path` holding `bytes` when there is no such name yet: a reader
// never sees it part-written or under two names, and of two makers one
// wins (the other fails with EEXIST at `create`).
bool createKeptFile(const std::string& path, std::string_view bytes, KeptWriteFailure& failure);
// Tests of file systems without RENAME_NOREPLACE: createKeptFile makes its
// file as it does there.
void renameWithoutNoReplaceForTest(bool on);
// Opens `path` for writing as openPrivateFile does (a lock file): a
// descriptor, or -errno.
int openKeptFile(const std::string& path, PrivateOpen how);
// Removes the name `path`; a missing one is no failure.
bool removeKeptFile(const std::string& path);
// Removes the temporary files of `path` a save killed midway left behind
// (regular files of the user's, named as replaceKeptFile names them). Only
// while no other save of the file can be under way: its caller holds the
// lock every save of it takes.
void removeLeftoverTemporaries(const std::string& path);

}  // namespace halvit::os
