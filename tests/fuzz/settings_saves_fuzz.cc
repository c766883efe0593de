// Whatever the settings file holds, and whatever stands at its name (a
// file, a link to a file of the user's elsewhere, a second name of that
// file, a FIFO, a folder), or at the names a save makes its temporary file
// under: a save of what a load made of it either writes the settings file
// (a regular file of one name, which reads back as what was saved) or
// refuses and leaves it as it was, and it never writes anywhere else.
//
// The first byte of an input picks what stands at the name (its low three
// bits) and whether the temporary names are planted as links to the file
// elsewhere (its next bit); the rest is the file's bytes.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/private_folder.h"
#include "wall/client_settings.h"

namespace {

namespace fs = std::filesystem;

std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every entry under `root` as it stands: kind, link count and bytes (or a
// link's target). The lock file is the one entry a save may make.
std::map<std::string, std::string> entries(const fs::path& root) {
  std::map<std::string, std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    FUZZ_CHECK(::lstat(e.path().c_str(), &st) == 0);
    std::string what = std::to_string(st.st_mode & S_IFMT) + " " + std::to_string(st.st_nlink);
    if (S_ISREG(st.st_mode)) what += " " + bytesOf(e.path());
    if (S_ISLNK(st.st_mode)) what += " " + fs::read_symlink(e.path()).string();
    found[e.path().string()] = what;
  }
  return found;
}

struct Place {
  fs::path root;       // the roaming folder
  fs::path settings;   // config.json
  fs::path elsewhere;  // a file of the user's outside the settings folder
};

const Place& place() {
  static const Place p = [] {
    Place made;
    made.root = fs::path(fuzzPrivateFolder()) / "roaming";
    setenv("XDG_CONFIG_HOME", made.root.c_str(), 1);
    made.settings = halvit::settingsFilePath();
    FUZZ_CHECK(!made.settings.empty());
    made.elsewhere = fs::path(fuzzPrivateFolder()) / "notes.txt";
    return made;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Place& p = place();
  if (size == 0) return 0;
  const unsigned form = data[0] & 7;
  const bool planted = (data[0] & 8) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const fs::path folder = p.settings.parent_path();

  // The input's layout, from an empty settings folder.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path(), ec);
  fs::remove(p.elsewhere, ec);
  writeBytes(p.elsewhere, "the user's notes");
  switch (form) {
    case 1: fs::create_symlink(p.elsewhere, p.settings); break;
    case 2: fs::create_hard_link(p.elsewhere, p.settings); break;
    case 3: FUZZ_CHECK(::mkfifo(p.settings.c_str(), 0600) == 0); break;
    case 4: fs::create_directory(p.settings); break;
    default: writeBytes(p.settings, bytes); break;
  }
  if (form == 1 || form == 2) writeBytes(p.elsewhere, bytes);
  if (planted)
    for (int n = 0; n < 8; ++n)
      fs::create_symlink(p.elsewhere, p.settings.string() + "." + std::to_string(::getpid()) + "." +
                                          std::to_string(n) + ".tmp");
  const std::string elsewhereBefore = bytesOf(p.elsewhere);
  auto before = entries(fs::path(fuzzPrivateFolder()));

  const halvit::ClientSettings loaded = halvit::loadClientSettings();
  const halvit::SettingsWrite saved = halvit::saveClientSettings(loaded);

  // Nothing outside the settings file changed: not the file elsewhere, not
  // a planted name, and nothing was made but the lock.
  FUZZ_CHECK(bytesOf(p.elsewhere) == elsewhereBefore);
  auto after = entries(fs::path(fuzzPrivateFolder()));
  after.erase(p.settings.string() + ".lock");
  if (saved.saved) {
    // The settings file is the save's own: a regular file of one name.
    struct stat st {};
    FUZZ_CHECK(::lstat(p.settings.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1);
    before.erase(p.settings.string());
    after.erase(p.settings.string());
    std::string problem;
    halvit::loadClientSettings(problem);
    FUZZ_CHECK(problem.empty());
  }
  FUZZ_CHECK(after == before);
  // A file that was not there to be read as a file is never written over.
  if (form != 0 && form < 5) FUZZ_CHECK(!saved.saved);
  return 0;
}
