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
#include <memory>
#include <string>
#include <thread>

#include "os/environment.h"
#include "os/image_codec.h"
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
  Windowed(const Installation& install, const Session& session, std::vector<std::string> args = {},
           std::string language = "")
      : ChildProcess(install.exe(), std::move(args), "windowed",
                     {.ownProcessGroup = true, .beforeSpawn = [&session, language](const fs::path& dir) {
                        ::setenv("HALVIT_DECK_LOG_DIR", (dir / "logs").c_str(), 1);
                        ::setenv("XDG_RUNTIME_DIR", session.runtime.c_str(), 1);
                        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
                        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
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

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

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
  Windowed third(install, session, {"Stream"}, "zh_TW");
  ASSERT_TRUE(third.spawned());
  ASSERT_TRUE(third.waitForLog("ui language: zh-Hant", 60s)) << third.log();
  EXPECT_EQ(third.log().find("another instance"), std::string::npos);
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(60s), 0) << third.err();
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
