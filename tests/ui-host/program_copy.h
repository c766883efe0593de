#pragma once
// The program as an installation has it: the executable with its modules
// (web view, media, HTTPS, secret store) and a "ui" folder beside it, here holding a test page, in a scratch
// folder of its own. Hard links where the file system allows them, else copies.
#include <filesystem>
#include <string>

namespace halvit::testing {

class ProgramCopy {
 public:
  ProgramCopy(const std::string& exe, const std::filesystem::path& page, const std::string& name);
  ~ProgramCopy();
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;

  std::string exe() const { return (dir_ / "halvit-source-client").string(); }
  std::filesystem::path uiFolder() const { return dir_ / "ui"; }
  std::filesystem::path dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// A folder only this user can enter, made afresh: a login session's runtime folder.
void makePrivateFolder(const std::filesystem::path& folder);

}  // namespace halvit::testing
