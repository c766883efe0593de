// The web view module: nothing of the engine is in the process until the
// module loads, and a file that does not load is refused with its reason.
#include "os/web_view_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "os/web_engine.h"

namespace halvit::os {
namespace {

namespace fs = std::filesystem;

std::string mappedFiles() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str();
}

// The file of a library this process has mapped, found by part of its name.
fs::path mappedLibrary(const std::string& part) {
  std::istringstream lines(mappedFiles());
  for (std::string line; std::getline(lines, line);) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(part, slash) != std::string::npos) return line.substr(slash);
  }
  return {};
}

class ModuleFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("halvit-web-view-loader-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("HALVIT_WEB_VIEW_MODULE");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(ModuleFile, FilesThatDoNotLoadAreRefusedWithTheirReason) {
  std::ofstream(dir_ / "text.so") << "not a shared object\n";
  const fs::path libc = mappedLibrary("/libc.so");
  ASSERT_FALSE(libc.empty()) << mappedFiles();
  struct Case {
    fs::path file;
    std::string reason;  // in the loader's text beside the file's name
  };
  const Case cases[] = {
      {dir_ / "absent.so", "No such file"},
      {dir_ / "text.so", ""},
      // A shared object, but not one of ours.
      {libc, kWebViewModuleEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ::setenv("HALVIT_WEB_VIEW_MODULE", c.file.c_str(), 1);
    EXPECT_EQ(webViewModulePath(), c.file);
    std::string error;
    EXPECT_EQ(loadWebViewModule(&error), nullptr);
    EXPECT_NE(error.find(c.file.filename().string()), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The windowed program then shows its engine-missing page.
    std::string missing;
    EXPECT_TRUE(webEngineMissing(&missing));
    EXPECT_EQ(missing, error);
  }
}

TEST_F(ModuleFile, TheEngineIsMappedOnlyOnceTheModuleLoads) {
  for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libsoup", "libgstreamer"})
    EXPECT_EQ(mappedFiles().find(library), std::string::npos) << library << " mapped before any view";

  std::string error;
  const WebViewModule* module = loadWebViewModule(&error);
  ASSERT_NE(module, nullptr) << error;
  EXPECT_EQ(loadWebViewModule(&error), module);  // loaded once
  const fs::path engine = module->engineLibrary();
  EXPECT_NE(engine.filename().string().find("libwebkit2gtk"), std::string::npos) << engine;
  EXPECT_TRUE(fs::equivalent(mappedLibrary("/libwebkit2gtk"), engine)) << engine;
  EXPECT_FALSE(mappedLibrary("/libjavascriptcoregtk").empty());
  // The engine's processes are looked for beside the library the module brought.
  EXPECT_EQ(webEngineFolder(), engine.parent_path() / "webkit2gtk-4.1");
}

}  // namespace
}  // namespace halvit::os
