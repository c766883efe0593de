// The windowed application as the real program, started from a copy that
// carries the test page as its UI folder: the page shows in the window,
// one instance per user and login session (a second start brings the first
// window back and exits 0), stop signals close it in order, and the UI
// language reaches the start-up.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture/private_x_server.h"
#include "os/environment.h"
#include "os/image_codec.h"
#include "os/web_view.h"
#include "os/x11_capture.h"
#include "support/log_capture.h"
#include "ui-host/child_process.h"
#include "ui-host/program_copy.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One login session of the user: its private runtime folder.
struct Session {
  explicit Session(const std::string& name)
      : runtime(fs::temp_directory_path() / ("halvit-session-" + name + "-" + std::to_string(::getpid()))) {
    testing::makePrivateFolder(runtime);
  }
  ~Session() { fs::remove_all(runtime); }
  fs::path runtime;
};

class Installation : public testing::ProgramCopy {
 public:
  Installation() : ProgramCopy(HALVIT_CLIENT_EXE, HALVIT_TEST_PAGE, "windowed") {}
};

class Windowed : public testing::ChildProcess {
 public:
  // `dataHome`, when given, is kept from one run to the next.
  Windowed(const Installation& install, const Session& session, std::vector<std::string> args = {},
           std::string language = "", fs::path dataHome = {})
      : ChildProcess(install.exe(), std::move(args), "windowed",
                     {.ownProcessGroup = true, .beforeSpawn = [&session, language, dataHome](const fs::path& dir) {
                        ::setenv("HALVIT_DECK_LOG_DIR", (dir / "logs").c_str(), 1);
                        ::setenv("XDG_RUNTIME_DIR", session.runtime.c_str(), 1);
                        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
                        ::setenv("XDG_DATA_HOME", (dataHome.empty() ? dir / "data" : dataHome).c_str(), 1);
                        if (language.empty()) ::unsetenv("HALVIT_DECK_APP_LANGUAGE");
                        else ::setenv("HALVIT_DECK_APP_LANGUAGE", language.c_str(), 1);
                      }}) {}

  std::string log() const {
    const auto logs = testing::filesWithPrefix(dir() / "logs" / "feedlink-client", "Log_");
    return logs.empty() ? "" : testing::readFile(logs[0]);
  }
  bool waitForLog(const std::string& text, std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

std::string run(const std::string& command) { return testing::commandOutput(command); }

// The test page fills the window with one flat colour: rgb(32, 160, 96).
struct ScreenShot {
  int width = 0;
  int height = 0;
  int pagePixels = 0;
  std::vector<std::uint8_t> bgra;
};

ScreenShot screenShot(int width, int height) {
  os::HRESULT hr = 0;
  std::string error;
  auto reader = os::X11ScreenReader::open(os::X11ScreenReader::Method::GetImage, &hr, &error);
  ScreenShot shot;
  if (!reader || reader->read(0, 0, width, height) != 0) return shot;
  shot.width = width;
  shot.height = height;
  shot.bgra.resize(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = reader->pixels() + static_cast<std::size_t>(y) * reader->stride();
    std::copy(row, row + width * 4, shot.bgra.begin() + static_cast<std::size_t>(y) * width * 4);
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = row + x * 4;
      if (std::abs(p[0] - 96) < 8 && std::abs(p[1] - 160) < 8 && std::abs(p[2] - 32) < 8) ++shot.pagePixels;
    }
  }
  return shot;
}

// Most of a 1400 x 800 window shows the page.
constexpr int kPageShown = 600 * 400;

bool waitForPagePixels(bool shown, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if ((screenShot(1920, 1080).pagePixels >= kPageShown) == shown) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

TEST(WindowedApplication, ShowsThePageAndASecondStartBringsItBack) {
  Installation install;
  Session session("first");
  Windowed first(install, session);
  ASSERT_TRUE(first.spawned());
  ASSERT_TRUE(first.waitForLog("ui: first page message", 90s)) << first.log() << first.err();
  ASSERT_TRUE(waitForPagePixels(true, 30s));
  // The installed program takes its web view module from beside itself.
  const fs::path module = install.dir() / os::kWebViewModuleFile;
  EXPECT_NE(testing::readFile("/proc/" + std::to_string(first.pid()) + "/maps").find(module.string() + "\n"),
            std::string::npos);

  // Kept beside the test program for a person to look at.
  const ScreenShot shot = screenShot(1920, 1080);
  const auto png = os::encodePngBgra(shot.bgra.data(), shot.width, shot.height, shot.width * 4);
  ASSERT_TRUE(png.ok());
  std::ofstream(fs::current_path() / "windowed_app_screenshot.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.bytes.data()), static_cast<std::streamsize>(png.bytes.size()));

  run("xdotool search --name '^Halvit Deck Source - 2026 R1$' windowminimize 2>/dev/null");
  ASSERT_TRUE(waitForPagePixels(false, 30s)) << "the window did not minimize";

  Windowed second(install, session);
  ASSERT_TRUE(second.spawned());
  EXPECT_EQ(second.wait(60s), 0) << second.err();
  EXPECT_NE(second.log().find("another instance is already running in this login session"),
            std::string::npos);
  EXPECT_EQ(second.log().find("ui language:"), std::string::npos);  // no window of its own
  EXPECT_TRUE(waitForPagePixels(true, 30s)) << "the first window did not come back";

  // A stop signal closes the window and shuts down in order.
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(60s), 0) << first.err();
  EXPECT_NE(first.log().find("logging shutting down"), std::string::npos);

  // Once the first instance has ended, a new start is the first again.
  Windowed third(install, session, {}, "zh_TW");
  ASSERT_TRUE(third.spawned());
  ASSERT_TRUE(third.waitForLog("ui language: zh-Hant", 60s)) << third.log();
  EXPECT_EQ(third.log().find("another instance"), std::string::npos);
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(60s), 0) << third.err();
}

// The engine's helper processes of a program, as the kernel lists them.
std::vector<pid_t> engineChildren(pid_t parent) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::readFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(WebKit") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Still running: neither gone nor an exited child waiting to be reaped.
bool running(pid_t pid) {
  const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || stat.find("(WebKit") == std::string::npos) return false;
  const char state = stat.size() > close + 2 ? stat[close + 2] : 'X';
  return state != 'Z' && state != 'X';
}

// The window's X server goes away: the toolkit would end the process on the
// spot; the program closes down in order instead, its log closed.
TEST(WindowedApplication, ALostXServerClosesDownInOrder) {
  Installation install;
  Session session("server-lost");
  testing::PrivateXServer server(1024, 768, 24);
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  const std::string ownDisplay = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::setenv("DISPLAY", server.display().c_str(), 1);
  Windowed client(install, session);
  ::setenv("DISPLAY", ownDisplay.c_str(), 1);
  ASSERT_TRUE(client.waitForLog("ui: first page message", 90s)) << client.log() << client.err();
  const std::vector<pid_t> helpers = engineChildren(client.pid());
  EXPECT_FALSE(helpers.empty());
  server.kill();
  EXPECT_EQ(client.wait(60s), 0) << client.err();
  for (const pid_t pid : helpers) EXPECT_FALSE(running(pid)) << "process " << pid << " outlived the program";
  const std::string log = client.log();
  const auto lost = log.find("X server connection lost - closing down");
  const auto stop = log.find("logging shutting down");
  ASSERT_NE(lost, std::string::npos) << log;
  ASSERT_NE(stop, std::string::npos) << log;
  EXPECT_LT(lost, stop);
}

TEST(WindowedApplication, OtherSessionsAreNotBlocked) {
  Installation install;
  Session one("one");
  Session other("other");
  Windowed first(install, one);
  ASSERT_TRUE(first.waitForLog("ui language:", 60s)) << first.log();
  Windowed second(install, other);
  ASSERT_TRUE(second.waitForLog("ui language:", 60s)) << second.log();
  EXPECT_EQ(second.log().find("another instance"), std::string::npos);
  for (auto* w : {&first, &second}) {
    w->signal(SIGTERM);
    EXPECT_EQ(w->wait(60s), 0) << w->err();
  }
}

nlohmann::json readJson(const fs::path& file) {
  return nlohmann::json::parse(testing::readFile(file), nullptr, false);
}

// The program's window id, once it is mapped.
std::string programWindow() {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    std::string id = run("xdotool search --onlyvisible --name '^Halvit Deck Source - 2026 R1$' 2>/dev/null");
    if (const auto end = id.find('\n'); end != std::string::npos) return id.substr(0, end);
    std::this_thread::sleep_for(200ms);
  }
  return "";
}

TEST(WindowedApplication, ThePlacementComesBackOnTheNextStartUnlessItsMonitorIsGone) {
  Installation install;
  Session session("placement");
  const fs::path data = testing::freshFolder("windowed-data");
  const fs::path file = data / "HalvitDeck" / "source-client" / "window.json";
  {
    Windowed first(install, session, {}, "", data);
    ASSERT_TRUE(first.waitForLog("ui: first page message", 90s)) << first.log() << first.err();
    const std::string id = programWindow();
    ASSERT_FALSE(id.empty());
    // Onto the second monitor, at a size of its own.
    run("xdotool windowsize --sync " + id + " 900 600; xdotool windowmove --sync " + id + " 2000 60");
    std::this_thread::sleep_for(1s);
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(60s), 0) << first.err();
  }
  const nlohmann::json saved = readJson(file);
  ASSERT_TRUE(saved.is_object()) << testing::readFile(file);
  EXPECT_EQ(saved["w"], 900);
  EXPECT_EQ(saved["h"], 600);
  EXPECT_NEAR(saved["x"].get<int>(), 2000, 16);
  EXPECT_NEAR(saved["y"].get<int>(), 60, 40);
  EXPECT_EQ(saved["maximized"], false);

  {
    // Opened where it was left, it is saved there again unchanged.
    Windowed second(install, session, {}, "", data);
    ASSERT_TRUE(second.waitForLog("ui: first page message", 90s)) << second.log();
    ASSERT_FALSE(programWindow().empty());
    std::this_thread::sleep_for(1s);
    second.signal(SIGTERM);
    ASSERT_EQ(second.wait(60s), 0) << second.err();
    EXPECT_EQ(second.log().find("placement ignored"), std::string::npos) << second.log();
  }
  EXPECT_EQ(readJson(file), saved);

  // Saved on a monitor that is no longer there: right of both.
  nlohmann::json gone = saved;
  gone["x"] = 3300;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << gone.dump(2);
  {
    Windowed third(install, session, {}, "", data);
    ASSERT_TRUE(third.waitForLog("ui: first page message", 90s)) << third.log();
    ASSERT_FALSE(programWindow().empty());
    std::this_thread::sleep_for(1s);
    EXPECT_NE(third.log().find("saved window placement ignored (its monitor is no longer attached)"),
              std::string::npos)
        << third.log();
    third.signal(SIGTERM);
    ASSERT_EQ(third.wait(60s), 0) << third.err();
  }
  const nlohmann::json placed = readJson(file);
  ASSERT_TRUE(placed.is_object());
  EXPECT_LT(placed["x"].get<int>() + 100, 3200);  // on a monitor that exists
  fs::remove_all(data);
}

// The first window of this title, waiting up to `seconds` for it to show.
std::string visibleWindow(const std::string& title, int seconds) {
  std::string id = run("timeout " + std::to_string(seconds) + " xdotool search --sync --onlyvisible --name '^" +
                       title + "$' 2>/dev/null | head -n1");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

TEST(WindowedApplication, ARegionOverlaySpeaksTheUiLanguageAndClosesWithTheWindow) {
  Installation install;
  Session session("overlay");
  // The page asks for a region of the first display as soon as it loads.
  std::ofstream(install.uiFolder() / "drive.js")
      << "window.chrome.webview.postMessage({cmd: 'selectDisplayArea', index: 0});\n";
  Windowed client(install, session, {}, "fr-CA");
  ASSERT_TRUE(client.spawned());
  ASSERT_TRUE(client.waitForLog("ui: first page message", 90s)) << client.log() << client.err();
  EXPECT_FALSE(visibleWindow("Zone de rognage", 60).empty()) << "the panel in the UI language";
  ASSERT_FALSE(visibleWindow("Select region", 10).empty());

  // Left open, the overlay goes with the window; the program ends in order.
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(60s), 0) << client.err();
  EXPECT_NE(client.log().find("logging shutting down"), std::string::npos) << client.log();
  EXPECT_TRUE(visibleWindow("Select region", 1).empty());
}

// An environment variable set for what this scope starts, then put back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name), saved_(os::getEnv(name)) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A locale the machine does not have: the program starts in its language
// all the same, the page loads and speaks.
TEST(WindowedApplication, ALocaleThatIsNotInstalledStillShowsThePage) {
  Installation install;
  Session session("locale");
  ASSERT_EQ(run("locale -a 2>/dev/null | grep -ci '^he_IL'"), "0\n") << "the locale is installed here";
  std::optional<Windowed> client;
  {
    ScopedEnv lang("LANG", "he_IL.UTF-8");
    ScopedEnv all("LC_ALL", "");
    client.emplace(install, session);
  }
  ASSERT_TRUE(client->spawned());
  ASSERT_TRUE(client->waitForLog("ui: first page message", 90s)) << client->log() << client->err();
  EXPECT_NE(client->log().find("ui language: he"), std::string::npos) << client->log();
  EXPECT_EQ(client->log().find("ui.process_failed"), std::string::npos) << client->log();
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(60s), 0) << client->err();
}

// The program waits for its web and network processes: none of them is
// left running once it has exited.
TEST(WindowedApplication, ItsWebEngineProcessesEndBeforeItExits) {
  Installation install;
  Session session("exit");
  for (int round = 0; round < 3; ++round) {
    Windowed client(install, session);
    ASSERT_TRUE(client.spawned());
    ASSERT_TRUE(client.waitForLog("ui: first page message", 90s)) << client.log() << client.err();
    const std::vector<pid_t> helpers = engineChildren(client.pid());
    ASSERT_GE(helpers.size(), 2u) << "a web and a network process";
    client.signal(SIGTERM);
    ASSERT_EQ(client.wait(60s), 0) << client.err();
    for (const pid_t pid : helpers) EXPECT_FALSE(running(pid)) << "process " << pid << " outlived the program";
  }
}

// What a start-up frame of the window's inside shows.
enum class Frame { before, background, page, other };

// The program's dark page background (#17191d), and the test page (rgb(32, 160, 96)).
Frame classify(const os::X11ScreenReader& reader, int width, int height, const std::vector<std::uint8_t>& before,
               std::string* colour) {
  int background = 0, page = 0, unchanged = 0;
  std::map<std::uint32_t, int> others;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = reader.pixels() + static_cast<std::size_t>(y) * reader.stride();
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = row + x * 4;
      const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
      const auto near = [p](int r, int g, int b) {
        return std::abs(p[2] - r) <= 3 && std::abs(p[1] - g) <= 3 && std::abs(p[0] - b) <= 3;
      };
      if (std::equal(p, p + 3, before.begin() + static_cast<std::ptrdiff_t>(at))) ++unchanged;
      if (near(0x17, 0x19, 0x1d)) ++background;
      else if (near(32, 160, 96)) ++page;
      else ++others[(p[2] << 16) | (p[1] << 8) | p[0]];
    }
  }
  const int all = width * height;
  if (unchanged * 100 >= all * 98) return Frame::before;
  if (page * 2 >= all) return Frame::page;
  // The title and the spinner are small: the rest is the background.
  if (background * 10 >= all * 9) return Frame::background;
  const auto most = std::max_element(others.begin(), others.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  char text[64];
  std::snprintf(text, sizeof text, "#%06x on %d%%", most == others.end() ? 0u : most->first,
                most == others.end() ? 0 : most->second * 100 / all);
  *colour = text;
  return Frame::other;
}

// From the moment the window maps until the page shows, every frame is the
// page's own background (with the program's name and a spinner) or the page:
// no black, grey or white frame in between.
TEST(WindowedApplication, FromItsFirstFrameTheWindowShowsThePageBackgroundUntilThePage) {
  Installation install;
  Session session("first-frames");
  const fs::path data = testing::freshFolder("first-frames-data");
  // A known place on the first monitor, so the window's inside can be watched from its first frame.
  const fs::path placement = data / "HalvitDeck" / "source-client" / "window.json";
  fs::create_directories(placement.parent_path());
  std::ofstream(placement)
      << R"({"dpi": 96, "h": 600, "maximized": false, "version": 1, "w": 800, "x": 200, "y": 150})";
  // Well inside the content area, whatever the frame's decorations measure.
  constexpr int kX = 260, kY = 250, kWidth = 680, kHeight = 440;
  os::HRESULT hr = 0;
  std::string error;
  auto reader = os::X11ScreenReader::open(os::X11ScreenReader::Method::GetImage, &hr, &error);
  ASSERT_TRUE(reader) << error;
  ASSERT_EQ(reader->read(kX, kY, kWidth, kHeight), 0);
  std::vector<std::uint8_t> before(static_cast<std::size_t>(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    const std::uint8_t* row = reader->pixels() + static_cast<std::size_t>(y) * reader->stride();
    std::copy(row, row + kWidth * 4, before.begin() + static_cast<std::ptrdiff_t>(y) * kWidth * 4);
  }

  Windowed client(install, session, {}, "", data);
  ASSERT_TRUE(client.spawned());
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> wrong;
  int pageFrames = 0;
  bool mapped = false;
  while (pageFrames < 3 && std::chrono::steady_clock::now() - started < 120s) {
    ASSERT_EQ(reader->read(kX, kY, kWidth, kHeight), 0);
    std::string colour;
    const Frame frame = classify(*reader, kWidth, kHeight, before, &colour);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (frame != Frame::before) mapped = true;
    if (frame == Frame::page) ++pageFrames;
    else pageFrames = 0;
    if (frame == Frame::other && mapped) wrong.push_back(std::to_string(ms.count()) + " ms: " + colour);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(mapped);
  EXPECT_EQ(pageFrames, 3) << "the page never showed" << client.log();
  EXPECT_TRUE(wrong.empty()) << "frames that are neither the page nor its background:\n"
                             << [&] {
                                  std::string all;
                                  for (const auto& w : wrong) all += w + "\n";
                                  return all;
                                }();
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(60s), 0) << client.err();
  fs::remove_all(data);
}

TEST(WindowedApplication, WithoutADisplayItEndsWithOne) {
  Installation install;
  Session session("no-display");
  const auto display = os::getEnv("DISPLAY");
  ::unsetenv("DISPLAY");
  Windowed client(install, session);
  if (display) ::setenv("DISPLAY", display->c_str(), 1);
  ASSERT_TRUE(client.spawned());
  EXPECT_EQ(client.wait(60s), 1) << client.err();
  EXPECT_NE(client.log().find("{ui.init_failed} no UI window: cannot open the display"), std::string::npos)
      << client.log();
}

}  // namespace
}  // namespace halvit
