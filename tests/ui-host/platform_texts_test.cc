// Texts the program writes (log lines, events, errors, UI texts) name what
// runs here: a text that names a Windows component names its Linux
// counterpart beside it, or says the facility is simulated. Identifiers that
// callers and stored files compare ("wgc", "dxgi-duplication", "wasapi:")
// are lower case and pass.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace halvit {
namespace {

namespace fs = std::filesystem;

const std::regex kWindowsName(
    R"(\b(WGC|DXGI|D3D11|D3D|Desktop Duplication|GDI\+?|WASAPI|MMDevice|DirectShow|)"
    R"(Media Foundation|MFT|WinHTTP|DPAPI|dbghelp|minidump|WebView2|EcoQoS|HWND|HMONITOR|)"
    R"(Winsock|PDH|SEH|timeBeginPeriod|WTS|taskbar share|taskbar stop)\b)");
const std::regex kLinuxName(
    R"(X11|Xlib|XShm|Composite|GetImage|RandR|PulseAudio|V4L2|FFmpeg|VA-API|libva|libcurl|)"
    R"(libsecret|OpenSSL|WebKitGTK|GTK|simulated)");

// A text fails when it names a Windows component and nothing of this platform.
bool namesOnlyWindows(const std::string& text) {
  return std::regex_search(text, kWindowsName) && !std::regex_search(text, kLinuxName);
}

TEST(PlatformTexts, TheCheckTellsWindowsTextsFromOursAndIdentifiers) {
  const struct {
    const char* text;
    bool fails;
  } cases[] = {
      {"WGC: start failed", true},
      {"shared D3D11 device unavailable (0x887A0004)", true},
      {" MFT refused ", true},
      {"minidump written: ", true},
      {"taskbar share: withdrawn (no session)", true},
      {"taskbar share: offered on the simulated window command source", false},
      {"capture backends: display=dxgi-duplication", false},  // a backend id
      {"wasapi:", false},
      {"X11 Composite: start failed", false},
      {"shared GPU device unavailable (0x887A0004, simulated GPU layer without an adapter)", false},
      {"H.264 VA-API encoder refused ", false},
      {"crash dump written: ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(namesOnlyWindows(c.text), c.fails) << c.text;
}

// The string literals of a C++ source, comments, character literals and digit
// separators left out.
std::vector<std::pair<int, std::string>> stringLiterals(const std::string& code) {
  std::vector<std::pair<int, std::string>> out;
  int line = 1;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '\n') {
      ++line;
    } else if (code.compare(i, 2, "//") == 0) {
      i = code.find('\n', i) - 1;
    } else if (code.compare(i, 2, "/*") == 0) {
      const std::size_t end = code.find("*/", i + 2);
      for (std::size_t j = i; j < end; ++j) line += code[j] == '\n';
      i = end + 1;
    } else if (c == 'R' && i + 1 < code.size() && code[i + 1] == '"') {
      const std::size_t open = code.find('(', i);
      const std::string close = ")" + code.substr(i + 2, open - i - 2) + "\"";
      const std::size_t end = code.find(close, open);
      out.push_back({line, code.substr(open + 1, end - open - 1)});
      for (std::size_t j = i; j < end; ++j) line += code[j] == '\n';
      i = end + close.size() - 1;
    } else if (c == '\'' && i > 0 && std::isxdigit(static_cast<unsigned char>(code[i - 1]))) {
      // A digit separator (1'000), not a character literal.
    } else if (c == '"' || c == '\'') {
      std::string text;
      std::size_t j = i + 1;
      for (; j < code.size() && code[j] != c; ++j) {
        if (code[j] == '\\') ++j;
        text += code[j];
      }
      if (c == '"') out.push_back({line, text});
      i = j;
    }
  }
  return out;
}

TEST(PlatformTexts, NoTextOfTheProgramNamesAWindowsComponentAlone) {
  const fs::path root = fs::path(HALVIT_SOURCE_DIR);
  int files = 0;
  for (const fs::path folder : {root / "src", root / "ui"}) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".cc" && ext != ".h" && ext != ".js" && ext != ".html") continue;
      std::ifstream in(entry.path());
      std::stringstream code;
      code << in.rdbuf();
      ++files;
      // The page's texts sit in quotes of three kinds and in the markup: each
      // of its lines counts as one text.
      std::vector<std::pair<int, std::string>> texts;
      if (ext == ".cc" || ext == ".h") {
        texts = stringLiterals(code.str());
      } else {
        std::string text;
        for (int line = 1; std::getline(code, text); ++line) texts.push_back({line, text});
      }
      for (const auto& [line, text] : texts)
        EXPECT_FALSE(namesOnlyWindows(text))
            << fs::relative(entry.path(), root).string() << ":" << line << ": \"" << text << "\"";
    }
  }
  EXPECT_GT(files, 0) << "no source under " << root;
}

}  // namespace
}  // namespace halvit
