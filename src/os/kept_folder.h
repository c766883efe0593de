#pragma once
// The folders the program keeps its files in (the settings folder, the
// local data folder), each opened once per run.
//
// A folder is reached one name at a time from "/", each step taken on the
// descriptor of the folder before it, and checked as it is taken. Whoever
// can write a folder on the way can rename or replace what follows it, so
// every folder from "/" to the kept folder, reached through a link or not,
// is judged by one rule: it is the user's (or root's), and nobody else can
// write it. A sticky folder (/tmp) counts as closed: nobody else can move
// or remove what another owns in it. A group that can write counts as the
// user when nobody but the user (or root) is in it, as the system's
// account databases say: the user's own group, as Debian gives each user.
// Every link on the way must be the user's (or root's) too. The folders the
// program owns (`own`: "HalvitDeck", "source-client") must be the user's
// own; one found open to others' reads is closed (0700, its files 0600),
// and what other users left in a sticky one is named, never used.
//
// The descriptor the checks passed on is the folder every later read and
// write of the run goes through (kept_files.h): a link flipped, or a folder
// swapped, once it is open changes nothing the run reads or writes. The
// answer (the folder, a refusal, a folder that cannot be made) holds for
// the rest of the run; only a folder removed meanwhile is opened anew.
//
// Any thread may call these.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace halvit::os {

// Why a folder may not be used, for the caller to word.
struct FolderRefusal {
  enum class Why {
    none,
    unreachable,    // `at` cannot be looked at or opened (`error`)
    notFolder,      // `at` is neither a folder nor a link
    otherUser,      // `at` (a folder or a link) belongs to user `uid`
    openToOthers,   // `at` can be written by every user
    openToGroup,    // `at` can be written by group `group`, which has others in it
    linkNowhere,    // `link` leads to nothing at `at` (`error`)
    tooManyLinks,   // `link` leads through more links than a path may
  };
  Why why = Why::none;
  std::string at;
  // The first link followed on the way to `at`; empty when none was.
  std::string link;
  int error = 0;
  unsigned uid = 0;
  std::string group;  // with openToGroup: its name (its number when it has none)
};

struct KeptFolder {
  enum class State {
    usable,       // `fd` is the folder
    missing,      // not there, and not to be made by this call
    unavailable,  // not there, and it cannot be made: `unmade` (`error`, such as EROFS)
    refused,      // `refusal`
  };
  State state = State::missing;
  std::string path;  // as asked: <base>/<own...>
  int fd = -1;       // with `usable`: open while `holder` (or the run's record of it) lives
  std::shared_ptr<const void> holder;
  std::string unmade;
  int error = 0;
  FolderRefusal refusal;
  // What other users left in the folders the program owns, by path: named
  // once, with `first`, and never used.
  std::vector<std::string> othersLeft;
  // This call opened the folder (or found it refused or unmakeable): what
  // is to be said of it is said now, and not again.
  bool first = false;
};

// <base>/<own[0]>/<own[1]>... as the run's kept folder, opened, checked and
// closed to others at the first call; later calls give the same answer. A
// missing folder is made (each missing name 0700) when `make` is set, and
// then it and the names of `base` that are missing are made; without it a
// missing folder is left so, and asked again at the next call.
KeptFolder openKeptFolder(const std::filesystem::path& base, const std::vector<std::string>& own, bool make);

// The names in the open folder `folder` ("." and ".." left out).
std::vector<std::string> folderEntries(int folder);

// The folder `folder` as the run keeps it, for a file in it. `kept` when it
// is a folder this run was asked to keep (as openKeptFolder's answer names
// it), or a folder inside one: then `fd` is that folder, open while
// `holder` lives, or -1 with `error` when the run refused it, could not
// make it or lost it. Such a folder is never to be opened by its path: a
// folder removed is looked at anew (not made) and judged again, and one
// that is gone or refused has no files. Not `kept`: a folder elsewhere (a
// test's), to be opened as it is now.
struct KeptFolderAt {
  bool kept = false;
  int fd = -1;
  int error = 0;
  std::shared_ptr<const void> holder;
};
KeptFolderAt keptFolderAt(const std::string& folder);

// Tests that make one folder again and again in one process (a fixture per
// test): forgets every answer, so the next call looks again.
void forgetKeptFoldersForTest();

}  // namespace halvit::os
