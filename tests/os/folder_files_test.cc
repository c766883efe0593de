// Files served from one folder by address path: what each path names, and
// that nothing outside the folder is ever read, however the path is spelled.
#include "os/folder_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace halvit::os {
namespace {

namespace fs = std::filesystem;

// Each row is compared as a whole optional, so a refused path must give no value at all, which an
// empty string would not satisfy. Every expected name is relative, without a leading slash.
// Segments are judged after decoding: "/%2e%2e/secret" becomes "/../secret" and is refused just as
// the plain spelling is. "/a/.." is refused too, although it would only lead back to the folder
// itself.
TEST(FolderFiles, AddressPathsNameFolderRelativeFilesOrAreRefused) {
  struct Case {
    std::string path;
    std::optional<std::string> relative;
  };
  const Case cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/css/app.css", "css/app.css"},
      {"/css/", "css/index.html"},
      {"//a///b", "a/b"},
      {"/./a/./b", "a/b"},
      // A last segment "." names its folder, as a trailing "/" does.
      {"/.", "index.html"},
      {".", "index.html"},
      {"/css/.", "css/index.html"},
      {"/css/./", "css/index.html"},
      {"/my%20file.js", "my file.js"},
      {"/%E2%82%AC.txt", "\xE2\x82\xAC.txt"},
      // Double encoding decodes once: a file literally named "%2e%2e".
      {"/%252e%252e/x", "%2e%2e/x"},
      {"/..", std::nullopt},
      {"/../secret", std::nullopt},
      {"/a/../../secret", std::nullopt},
      {"/a/..", std::nullopt},
      {"/%2e%2e/secret", std::nullopt},
      {"/%2E%2E/secret", std::nullopt},
      {"/.%2e/secret", std::nullopt},
      {"/..%2fsecret", std::nullopt},
      {"/a%2F..%2F..%2Fsecret", std::nullopt},
      {"/..\\secret", std::nullopt},
      {"/..%5csecret", std::nullopt},
      {"/a%00.html", std::nullopt},
      {"/bad%zzescape", std::nullopt},
      {"/cut%2", std::nullopt},
      {"/cut%", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(folderRelativePath(c.path), c.relative) << c.path;
}

// The served folder is root_/ui, not root_ itself. The secrets lie beside it under root_ and
// really exist, so a path or link that escaped would return their bytes instead of failing with
// notFound.
class ServedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time apart. Tests within one process
    // share the name, so each starts by clearing it: creating the links and the pipe would fail on
    // names left over.
    root_ = fs::temp_directory_path() / ("halvit-folder-files-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "ui" / "css");
    fs::create_directories(root_ / "outside");
    write(root_ / "ui" / "index.html", "<p>page</p>");
    write(root_ / "ui" / "css" / "app.css", "body{}");
    write(root_ / "outside" / "secret.txt", "secret");
    write(root_ / "secret.txt", "secret");
    // A relative target is resolved from the folder that holds the link, so this one leads to
    // root_/outside/secret.txt, a file that can be read.
    fs::create_symlink("../outside/secret.txt", root_ / "ui" / "link-out.txt");
    fs::create_symlink(root_ / "outside" / "secret.txt", root_ / "ui" / "absolute-link.txt");
    // Here the link is a folder in the middle of the requested path. "/dir-out/secret.txt" ends in
    // a regular file, so checking only the last segment for a link would miss it.
    fs::create_symlink("../outside", root_ / "ui" / "dir-out");
    fs::create_symlink("css/app.css", root_ / "ui" / "link-in.css");
    ASSERT_EQ(::mkfifo((root_ / "ui" / "pipe").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(root_); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next step can read it.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  fs::path ui() const { return root_ / "ui"; }

  fs::path root_;
};

TEST_F(ServedFolder, ServesFilesInsideWithTheirTypes) {
  struct Case {
    std::string path;
    std::string bytes;
    std::string type;
  };
  const Case cases[] = {
      {"/", "<p>page</p>", "text/html"},
      {"/css/app.css", "body{}", "text/css"},
      {"/link-in.css", "body{}", "text/css"},  // a link that stays inside is followed
  };
  for (const auto& c : cases) {
    const FolderFile file = readFolderFile(ui(), c.path);
    EXPECT_EQ(file.error, FolderFileError::none) << c.path;
    EXPECT_EQ(file.bytes, c.bytes) << c.path;
    EXPECT_EQ(file.mimeType, c.type) << c.path;
  }
}

// The error tells how far a request got: badPath for spellings that folderRelativePath refuses,
// the other values for well-formed names that fail on what the disk holds.
// "/css/..%2f..%2fsecret.txt" decodes to css/../../secret.txt, which would reach root_/secret.txt.
TEST_F(ServedFolder, NothingOutsideTheFolderIsRead) {
  struct Case {
    std::string path;
    FolderFileError error;
  };
  const Case cases[] = {
      {"/../secret.txt", FolderFileError::badPath},
      {"/%2e%2e/secret.txt", FolderFileError::badPath},
      {"/css/..%2f..%2fsecret.txt", FolderFileError::badPath},
      {"/link-out.txt", FolderFileError::outside},
      {"/absolute-link.txt", FolderFileError::outside},
      {"/dir-out/secret.txt", FolderFileError::outside},
      {"/missing.js", FolderFileError::notFound},
      {"/css", FolderFileError::notAFile},
      {"/pipe", FolderFileError::notAFile},  // opened without waiting for a writer
  };
  for (const auto& c : cases) {
    const FolderFile file = readFolderFile(ui(), c.path);
    EXPECT_EQ(file.error, c.error) << c.path;
    // A failed read must carry no bytes, so that content cannot slip out beside an error.
    EXPECT_TRUE(file.bytes.empty()) << c.path;
  }
}

TEST(FolderFiles, ContentTypesByExtension) {
  struct Case {
    std::string name;
    std::string type;
  };
  // Case does not matter, and only the last segment's extension counts: "dir.js/file" has its dot
  // in the folder name, so it gets the same fallback type as "README".
  const Case cases[] = {{"a.js", "text/javascript"}, {"A.JS", "text/javascript"},
                        {"x.svg", "image/svg+xml"}, {"f.woff2", "font/woff2"},
                        {"data.json", "application/json"}, {"README", "application/octet-stream"},
                        {"dir.js/file", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(mimeTypeFor(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace halvit::os
