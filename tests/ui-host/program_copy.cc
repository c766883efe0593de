/*
 * Builds a throwaway installation for a test to start, and private folders beside it. The
 * constructor fills dir_ and the destructor deletes it, so the object must outlive the processes
 * started from exe(). Any failure while filling it throws, except a refused hard link.
 */
#include "ui-host/program_copy.h"

#include <unistd.h>

#include <utility>

#include "os/https_module.h"
#include "os/media_io.h"
#include "os/secret_store.h"
#include "os/web_view.h"

namespace halvit::testing {

namespace fs = std::filesystem;

ProgramCopy::ProgramCopy(const std::string& exe, const fs::path& page, const std::string& name)
    : dir_(fs::temp_directory_path() / ("halvit-" + name + "-" + std::to_string(::getpid()))) {
  // Clears what an earlier process with the same id may have left.
  fs::remove_all(dir_);
  fs::create_directories(uiFolder());
  fs::copy(page, uiFolder(), fs::copy_options::recursive);
  // The program's modules go beside the executable, as installed.
  const fs::path built = fs::path(exe).parent_path();
  const std::pair<fs::path, fs::path> files[] = {
      {exe, this->exe()},
      {built / os::kWebViewModuleFile, dir_ / os::kWebViewModuleFile},
      {built / os::kMediaIoModuleFile, dir_ / os::kMediaIoModuleFile},
      {built / os::kHttpsModuleFile, dir_ / os::kHttpsModuleFile},
      {built / os::kSecretStoreModuleFile, dir_ / os::kSecretStoreModuleFile}};
  for (const auto& [from, to] : files) {
    std::error_code linked;
    // A link shares its data with the built file, so tests must not write to it.
    fs::create_hard_link(from, to, linked);
    if (linked) fs::copy_file(from, to);
  }
}

ProgramCopy::~ProgramCopy() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void makePrivateFolder(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  // Set explicitly, because create_directories applies the umask: the mode becomes 0700.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace halvit::testing
