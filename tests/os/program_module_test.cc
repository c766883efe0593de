// The program's modules: nothing of the library a module brings is in the
// process until the module loads, and a file that does not load is refused
// with its reason, which each caller turns into its own answer.
#include "os/program_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "os/https_module_loader.h"
#include "os/media_io_loader.h"
#include "os/protection_keys.h"
#include "os/secret_store_loader.h"
#include "os/media_reader.h"
#include "os/mp4_sink_writer.h"
#include "os/web_engine.h"
#include "os/web_view_loader.h"
#include "support/mapped_files.h"

namespace halvit::os {
namespace {

namespace fs = std::filesystem;

using testing::mappedFiles;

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
    dir_ = fs::temp_directory_path() / ("halvit-program-module-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("HALVIT_WEB_VIEW_MODULE");
    ::unsetenv("HALVIT_MEDIA_IO_MODULE");
    ::unsetenv("HALVIT_HTTPS_MODULE");
    ::unsetenv("HALVIT_SECRET_STORE_MODULE");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// What the program does with a module that does not load: the load's reason
// goes on to `check`, which asks the module's callers.
struct Module {
  const char* variable;
  const char* entry;
  std::function<fs::path()> path;
  std::function<bool(std::string*)> load;
  std::function<void(const std::string& reason, const fs::path& scratch)> check;
};

const Module kModules[] = {
    {"HALVIT_WEB_VIEW_MODULE", kWebViewModuleEntry, webViewModulePath,
     [](std::string* error) { return loadWebViewModule(error) != nullptr; },
     [](const std::string& reason, const fs::path&) {
       // The windowed program then shows its engine-missing page.
       std::string missing;
       EXPECT_TRUE(webEngineMissing(&missing));
       EXPECT_EQ(missing, reason);
     }},
    {"HALVIT_MEDIA_IO_MODULE", kMediaIoModuleEntry, mediaIoModulePath,
     [](std::string* error) { return loadMediaIoModule(error) != nullptr; },
     [](const std::string&, const fs::path& scratch) {
       // Files are then neither read nor written, as with no decoder or encoder for them.
       MediaReader::initLibrary();
       std::unique_ptr<MediaReader> reader;
       EXPECT_EQ(MediaReader::open((scratch / "text.so").string(), reader),
                 MF_E_TOPO_CODEC_NOT_FOUND);
       EXPECT_EQ(reader, nullptr);
       std::unique_ptr<Mp4SinkWriter> writer;
       const fs::path output = scratch / "out.mp4";
       EXPECT_EQ(Mp4SinkWriter::create(output.string(), {}, writer), MF_E_TOPO_CODEC_NOT_FOUND);
       EXPECT_EQ(writer, nullptr);
       EXPECT_FALSE(fs::exists(output));
     }},
    // Its caller is the HTTP client, above this layer: its own tests show the
    // request failing with this reason.
    {"HALVIT_HTTPS_MODULE", kHttpsModuleEntry, httpsModulePath,
     [](std::string* error) { return loadHttpsModule(error) != nullptr; },
     [](const std::string&, const fs::path&) {
       EXPECT_EQ(mappedFiles().find("libcurl"), std::string::npos);
     }},
    {"HALVIT_SECRET_STORE_MODULE", kSecretStoreModuleEntry, secretStoreModulePath,
     [](std::string* error) { return loadSecretStoreModule(error) != nullptr; },
     [](const std::string&, const fs::path&) {
       // As when no Secret Service answers: no key from there.
       EXPECT_TRUE(secretServiceKeys(true).empty());
       EXPECT_EQ(mappedFiles().find("libsecret"), std::string::npos);
     }},
};

TEST_F(ModuleFile, FilesThatDoNotLoadAreRefusedWithTheirReason) {
  std::ofstream(dir_ / "text.so") << "not a shared object\n";
  const fs::path libc = mappedLibrary("/libc.so");
  ASSERT_FALSE(libc.empty()) << mappedFiles();
  for (const Module& module : kModules) {
    struct Case {
      fs::path file;
      std::string reason;  // in the loader's text beside the file's name
    };
    const Case cases[] = {
        {dir_ / "absent.so", "No such file"},
        {dir_ / "text.so", ""},
        // A shared object, but not one of ours.
        {libc, module.entry},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(module.variable) + "=" + c.file.string());
      ::setenv(module.variable, c.file.c_str(), 1);
      EXPECT_EQ(module.path(), c.file);
      std::string error;
      EXPECT_FALSE(module.load(&error));
      EXPECT_NE(error.find(c.file.filename().string()), std::string::npos) << error;
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
      module.check(error, dir_);
    }
    ::unsetenv(module.variable);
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

TEST_F(ModuleFile, FfmpegIsMappedOnlyOnceAFileNeedsIt) {
  for (const char* library : {"libavformat", "libavcodec", "libswscale", "halvit-media-io"})
    EXPECT_EQ(mappedFiles().find(library), std::string::npos) << library << " mapped before any file";

  // The first open loads the module, even of a file it then refuses.
  std::ofstream(dir_ / "garbage.mp4") << "not a media file\n";
  std::unique_ptr<MediaReader> reader;
  EXPECT_EQ(MediaReader::open((dir_ / "garbage.mp4").string(), reader),
            MF_E_UNSUPPORTED_BYTESTREAM_TYPE);
  std::string error;
  const MediaIoModule* module = loadMediaIoModule(&error);
  ASSERT_NE(module, nullptr) << error;
  EXPECT_EQ(loadMediaIoModule(&error), module);  // loaded once
  EXPECT_TRUE(fs::equivalent(mappedLibrary("/halvit-media-io.so"), mediaIoModulePath()));
  EXPECT_FALSE(mappedLibrary("/libavformat").empty());
}

}  // namespace
}  // namespace halvit::os
