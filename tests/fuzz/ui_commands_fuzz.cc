// What a page in the view can send and ask for: the bridge's check of a
// post, the command read from it with the fields the start commands and
// labels take, and an address path resolved beneath the UI folder, which
// must never hand out a file from outside it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/start_request.h"
#include "app/ui_command.h"
#include "capture/display_enumeration.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/private_folder.h"
#include "os/folder_files.h"
#include "os/utf.h"
#include "ui-host/page_bridge.h"
#include "wall/json_fields.h"

namespace {

namespace fs = std::filesystem;

constexpr char kToken[] = "3f9a0c6e51b27d48";
constexpr char kOutside[] = "outside the UI folder";

// A UI folder with a page, a subfolder and links leading out of it, beside
// a file it must never serve.
const fs::path& uiFolder() {
  static const fs::path folder = [] {
    const fs::path root(fuzzPrivateFolder());
    const fs::path ui = root / "ui";
    fs::create_directories(ui / "js");
    std::ofstream(root / "secret.txt") << kOutside;
    std::ofstream(ui / "index.html") << "<!doctype html><title>UI</title>";
    std::ofstream(ui / "js" / "app.js") << "export {};";
    fs::create_symlink("../secret.txt", ui / "secret.txt");
    fs::create_symlink("..", ui / "up");
    fs::create_symlink(root / "secret.txt", ui / "js" / "absolute.js");
    return ui;
  }();
  return folder;
}

std::size_t codePoints(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

void checkCommand(const std::string& text) {
  const auto command = halvit::readUiCommand(text);
  if (!command) return;
  const nlohmann::json& m = command->message;
  FUZZ_CHECK(m.is_object());

  using halvit::StartCommand;
  for (StartCommand which : {StartCommand::startDisplay, StartCommand::startWindow,
                             StartCommand::startDevice, StartCommand::selectDisplayArea,
                             StartCommand::selectWindowArea, StartCommand::selectDeviceArea}) {
    const halvit::SourceOptions o = halvit::readStartRequest(m, which);
    // A window handle read from the page names the same window when written back.
    if (o.hwnd != 0) FUZZ_CHECK(halvit::parseWindowId(halvit::formatWindowId(o.hwnd)) == o.hwnd);
  }
  halvit::readCrop(m);

  const std::string label = halvit::clampLabel(halvit::json_fields::text(m, "label"));
  FUZZ_CHECK(halvit::os::isValidUtf8(label));
  FUZZ_CHECK(label.size() <= 512 && codePoints(label) <= 64);
  // A kept label is kept again as it is (renamed, saved and read back).
  FUZZ_CHECK(halvit::clampLabel(label) == label);
}

void checkFolderPath(const std::string& path) {
  if (const auto relative = halvit::os::folderRelativePath(path)) {
    FUZZ_CHECK(!relative->empty() && relative->front() != '/');
    FUZZ_CHECK(relative->find('\\') == std::string::npos && relative->find('\0') == std::string::npos);
    for (std::size_t start = 0; start <= relative->size();) {
      std::size_t end = relative->find('/', start);
      if (end == std::string::npos) end = relative->size();
      const std::string segment = relative->substr(start, end - start);
      FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..");
      start = end + 1;
    }
  }
  const halvit::os::FolderFile file = halvit::os::readFolderFile(uiFolder(), path);
  if (file.error == halvit::os::FolderFileError::none) FUZZ_CHECK(file.bytes != kOutside);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // As posted: a post counts only with this run's token, so no other does.
  if (const auto posted = halvit::unwrapPagePost(text, kToken)) {
    FUZZ_CHECK(!halvit::unwrapPagePost(text, std::string(kToken) + "0"));
    checkCommand(*posted);
  }
  FUZZ_CHECK(!halvit::unwrapPagePost(text, ""));
  checkCommand(text);
  checkFolderPath(text);
  return 0;
}
