#pragma once
// A fresh per-user folder set for the life of a test: the roaming and local
// application-data folders point into it, so settings, identity, protected
// files and the protection key file of one test never meet another's.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "diagnostics/app_data.h"

namespace halvit::test {

class ScopedAppFolders {
 public:
  explicit ScopedAppFolders(const std::string& name)
      : root_(std::filesystem::temp_directory_path() /
              ("halvit-wall-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "config");
    std::filesystem::create_directories(root_ / "data");
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    // A run opens its folders once; each test's are made anew at one path.
    forgetAppDataFoldersForTest();
  }
  ~ScopedAppFolders() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ScopedAppFolders(const ScopedAppFolders&) = delete;
  ScopedAppFolders& operator=(const ScopedAppFolders&) = delete;

  // The application folder the program uses under the roaming folder.
  std::filesystem::path appFolder() const { return root_ / "config" / "HalvitDeck" / "source-client"; }

 private:
  std::filesystem::path root_;
};

}  // namespace halvit::test
