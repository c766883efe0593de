// End to end through the window: the real program starts with a page that
// signs in to the test wall, lists the displays and starts the first one,
// all through window.chrome.webview as the product page does; the wall's
// answerer must decode the stream.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "capture/private_x_server.h"
#include "support/log_capture.h"
#include "ui-host/child_process.h"
#include "ui-host/drive_script.h"
#include "ui-host/program_copy.h"
#include "wall/test_wall.h"
#include "wall/test_wall_api.h"
#include "wall/webrtc_answerer.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(WindowedStream, ThePageStartsADisplayThatDecodesAtTheWall) {
  testing::ProgramCopy install(HALVIT_CLIENT_EXE, HALVIT_TEST_PAGE, "windowed-stream");
  std::ofstream(install.uiFolder() / "drive.js") << testing::signInAndStartScript(true, "Through the window");
  const fs::path runtime = install.dir() / "xdg";
  testing::makePrivateFolder(runtime);

  test::TestWall wall;
  test::WebRtcAnswerer answerer(wall);
  test::TestWallApi api({.trusted = true});
  api.setSignaling(wall.port(), "/", false);

  testing::ChildProcess client(
      install.exe(), {"--host", "127.0.0.1:" + std::to_string(api.port())}, "windowed-stream",
      {.ownProcessGroup = true, .beforeSpawn = [&runtime](const fs::path& dir) {
         ::setenv("HALVIT_DECK_LOG_DIR", (dir / "logs").c_str(), 1);
         ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
         ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
         ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
       }});
  ASSERT_TRUE(client.spawned());
  // Once the source is on the wall, the wall asks for the offer its viewer needs.
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 120s)) << client.err();
  bool decoded = false;
  for (int i = 0; i < 12 && !decoded; ++i) {
    wall.send(R"({"type":"request_reoffer"})");
    decoded = answerer.waitFor(
        [](const test::ReceivedMedia& media) { return media.videoFrames >= 30 && media.width > 0; }, 10s);
  }
  const auto logs = testing::filesWithPrefix(client.dir() / "logs" / "feedlink-client", "Log_");
  EXPECT_TRUE(decoded) << (logs.empty() ? std::string() : testing::readFile(logs[0]));
  EXPECT_GE(api.reservedSlots(), 1);
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(60s), 0) << client.err();
}

// The window's X server goes away while a display of it streams: the
// program stops the stream in its usual teardown before its log closes,
// instead of the toolkit ending the process at once.
TEST(WindowedStream, ALostXServerStopsTheStreamBeforeTheEnd) {
  testing::ProgramCopy install(HALVIT_CLIENT_EXE, HALVIT_TEST_PAGE, "windowed-stream-lost");
  std::ofstream(install.uiFolder() / "drive.js") << testing::signInAndStartScript(true, "Lost server");
  const fs::path runtime = install.dir() / "xdg";
  testing::makePrivateFolder(runtime);

  test::TestWall wall;
  test::WebRtcAnswerer answerer(wall);
  test::TestWallApi api({.trusted = true});
  api.setSignaling(wall.port(), "/", false);
  testing::PrivateXServer server(1024, 768, 24);
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  const std::string ownDisplay = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";

  testing::ChildProcess client(
      install.exe(), {"--host", "127.0.0.1:" + std::to_string(api.port())}, "windowed-stream-lost",
      {.ownProcessGroup = true, .beforeSpawn = [&runtime, &server](const fs::path& dir) {
         ::setenv("HALVIT_DECK_LOG_DIR", (dir / "logs").c_str(), 1);
         ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
         ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
         ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
         ::setenv("DISPLAY", server.display().c_str(), 1);
       }});
  ::setenv("DISPLAY", ownDisplay.c_str(), 1);
  ASSERT_TRUE(client.spawned());
  const auto log = [&client] {
    const auto logs = testing::filesWithPrefix(client.dir() / "logs" / "feedlink-client", "Log_");
    return logs.empty() ? std::string() : testing::readFile(logs[0]);
  };
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 120s)) << client.err();
  bool decoded = false;
  for (int i = 0; i < 12 && !decoded; ++i) {
    wall.send(R"({"type":"request_reoffer"})");
    decoded = answerer.waitFor([](const test::ReceivedMedia& media) { return media.videoFrames > 0; }, 10s);
  }
  ASSERT_TRUE(decoded) << log();

  server.kill();
  EXPECT_EQ(client.wait(60s), 0) << client.err();
  const std::string text = log();
  const auto lost = text.find("X server connection lost - closing down");
  // The source may already have gone to searching when its capture ended;
  // either way its session is torn down before the log closes.
  const auto tornDown = text.find(" session(s) torn down");
  const auto stop = text.find("logging shutting down");
  ASSERT_NE(lost, std::string::npos) << text;
  ASSERT_NE(tornDown, std::string::npos) << text;
  ASSERT_NE(stop, std::string::npos) << text;
  EXPECT_LT(lost, tornDown);
  EXPECT_LT(tornDown, stop);
}

}  // namespace
}  // namespace halvit
