// End to end through the window: the real program starts with a page that
// signs in to the test wall, lists the displays and starts the first one,
// all through window.chrome.webview as the product page does; the wall's
// answerer must decode the stream.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace halvit
