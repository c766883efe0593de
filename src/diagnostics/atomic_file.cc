/*
 * Reads and replaces the files the program keeps, and puts refusals and failed steps into words. A
 * read passes from readKeptFile to keptFileRead, which keeps a missing file apart from a refused
 * one and gives the latter a plain text and a page text. The writeFileAtomic overloads lead to the
 * last one, which does the work and describes the failure; the shorter ones pass on less of it.
 * Nothing is shared between calls.
 */
#include "diagnostics/atomic_file.h"

#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "diagnostics/page_text.h"
#include "diagnostics/printable_text.h"
#include "diagnostics/system_error_text.h"

namespace halvit {
namespace {

using Why = os::KeptFileRefusal::Why;

// What a file is, when it is not a regular file.
const char* kindWords(unsigned kind) {
  // Expects the file type bits alone: a mode with permission bits still in it, such as S_IFIFO |
  // 0644, would match no case and end in the default.
  switch (kind) {
    case S_IFDIR: return "a folder";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "not a regular file";
  }
}

// The page texts leave {path} unfilled, as the refusal is worded without knowing the path. Whoever
// calls this has to set it, as keptFileRead does.
std::pair<std::string, UiText> refusalWords(const os::KeptFileRefusal& refusal) {
  const auto unreadable = [](const char* step, int error) {
    return std::pair<std::string, UiText>(
        std::string(step) + " (" + std::strerror(error) + ")",
        UiText(pageText("{path} cannot be read: {error}"), {{"error", systemErrorText(error).toJson()}}));
  };
  const UiText tooLarge(pageText("{path} holds more than the {bytes} bytes any file the program keeps may"),
                        {{"bytes", std::to_string(kMaxKeptFileBytes)}});
  switch (refusal.why) {
    case Why::cannotOpen: return unreadable("it cannot be opened", refusal.error);
    case Why::cannotRead: return unreadable("it cannot be read", refusal.error);
    case Why::link: return {"it is a symbolic link", pageText("{path} is a symbolic link")};
    case Why::notFile:
      return {std::string("it is not a file (") + kindWords(refusal.kind) + ")", pageText("{path} is not a file")};
    // `number` is a user id here and a size in bytes under tooLarge; `why` decides how it is read.
    case Why::otherUser:
      return {"it belongs to another user (uid " + std::to_string(refusal.number) + ")",
              pageText("{path} belongs to another user")};
    case Why::hardLink:
      return {"it has another name elsewhere (a hard link): a file the program keeps has one name only - to mend it, "
              "copy the file and move the copy over it",
              pageText("{path} has another name elsewhere (a hard link): a file the program keeps has one name only. "
                       "To mend it, copy the file and move the copy over it.")};
    case Why::tooLarge:
      // Zero means that no size is given, since a file of 0 bytes cannot be over the limit. The
      // text then names the limit alone.
      if (refusal.number == 0)
        return {"it holds more than the " + std::to_string(kMaxKeptFileBytes) + " bytes any file the program keeps may",
                tooLarge};
      return {"it holds " + std::to_string(refusal.number) + " bytes, more than the " +
                  std::to_string(kMaxKeptFileBytes) + " any file the program keeps may",
              tooLarge};
    case Why::none: break;
  }
  return {};
}

// Steps without words here, noPath and tooLarge, give an empty string; writeFileAtomic handles
// both before it calls this.
const char* stepWords(os::KeptWriteFailure::Step step) {
  using Step = os::KeptWriteFailure::Step;
  switch (step) {
    case Step::folder: return "cannot open the folder";
    case Step::create: return "cannot create";
    case Step::write: return "cannot write";
    case Step::flush: return "cannot flush";
    case Step::close: return "cannot close";
    case Step::replace: return "cannot replace";
    default: return "";
  }
}

}  // namespace

// Takes bytes already fetched, so a caller that did its own reading gets the same wording. `found`
// is taken by value to let its bytes be moved out instead of copied.
KeptFileRead keptFileRead(const std::string& path, os::KeptBytes found) {
  KeptFileRead read;
  switch (found.state) {
    case os::KeptBytes::State::missing: return read;
    case os::KeptBytes::State::read:
      read.state = KeptFileRead::State::read;
      read.bytes = std::move(found.bytes);
      return read;
    case os::KeptBytes::State::refused: break;
  }
  auto [why, reason] = refusalWords(found.refusal);
  read.state = KeptFileRead::State::refused;
  read.problem = std::move(why);
  read.reason = std::move(reason);
  // Has to follow the move into `reason`, which would otherwise overwrite the variables and lose
  // the path.
  read.reason.vars["path"] = printableText(path);
  return read;
}

KeptFileRead readKeptFile(const std::string& path) { return keptFileRead(path, os::readKeptBytes(path)); }

bool writeFileAtomic(const std::string& path, std::string_view bytes) {
  std::string failure;
  return writeFileAtomic(path, bytes, failure);
}

// `failure` is overwritten on success as well, so a text from an earlier call does not linger.
bool writeFileAtomic(const std::string& path, std::string_view bytes, std::string& failure) {
  AtomicWriteFailure why;
  const bool written = writeFileAtomic(path, bytes, why);
  failure = std::move(why.text);
  return written;
}

bool writeFileAtomic(const std::string& path, std::string_view bytes, AtomicWriteFailure& failure) {
  // Reset before the attempt, so an object used again carries nothing over; the path is then set
  // whatever the outcome.
  failure = {};
  failure.file = path;
  os::KeptWriteFailure why;
  if (os::replaceKeptFile(path, bytes, why)) return true;
  using Step = os::KeptWriteFailure::Step;
  // The two steps tested first are limits, not system errors, so their texts carry no strerror.
  // Other steps name `why.file`, the file that step reported: a create that fails with ENOSPC on
  // /d/f gives "cannot create /d/f (No space left on device)".
  failure.error = why.error;
  if (why.step == Step::noPath)
    failure.text = "no path";
  else if (why.step == Step::tooLarge)
    failure.text = "it would hold " + std::to_string(bytes.size()) + " bytes, more than the " +
                   std::to_string(kMaxKeptFileBytes) + " a file the program keeps may";
  else
    failure.text = std::string(stepWords(why.step)) + " " + why.file + " (" + std::strerror(why.error) + ")";
  return false;
}

}  // namespace halvit
