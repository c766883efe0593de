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
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// The program from a copy whose page signs in to the test wall and starts
// the first display as `label`, with the wall, its answerer and API.
class WindowedStreamRun {
 public:
  WindowedStreamRun(const std::string& name, const std::string& label)
      : install_(HALVIT_CLIENT_EXE, HALVIT_TEST_PAGE, name), runtime_(install_.dir() / "xdg"),
        api_({.trusted = true}) {
    std::ofstream(install_.uiFolder() / "drive.js") << testing::signInAndStartScript(true, label);
    testing::makePrivateFolder(runtime_);
    api_.setSignaling(wall_.port(), "/", false);
  }

  // Starts the program on `display` (empty: this process's own).
  testing::ChildProcess& start(const std::string& display = "") {
    const std::string ownDisplay = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    client_ = std::make_unique<testing::ChildProcess>(
        install_.exe(), std::vector<std::string>{"--host", "127.0.0.1:" + std::to_string(api_.port())},
        "windowed-stream",
        testing::ChildProcess::Options{
            .ownProcessGroup = true, .beforeSpawn = [this, display](const fs::path& dir) {
              ::setenv("HALVIT_DECK_LOG_DIR", (dir / "logs").c_str(), 1);
              ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
              ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
              ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
              if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
            }});
    ::setenv("DISPLAY", ownDisplay.c_str(), 1);
    return *client_;
  }

  // Whether the wall decodes `frames` frames of the source, asking for
  // offers until it does.
  bool decodes(long long frames) {
    // Once the source is on the wall, the wall asks for the offer its viewer needs.
    if (!wall_.waitForMessages("hello", 1, 120s)) return false;
    for (int i = 0; i < 12; ++i) {
      wall_.send(R"({"type":"request_reoffer"})");
      if (answerer_.waitFor(
              [frames](const test::ReceivedMedia& media) {
                return media.videoFrames >= frames && media.width > 0;
              },
              10s))
        return true;
    }
    return false;
  }

  std::string log() const {
    const auto logs = testing::filesWithPrefix(client_->dir() / "logs" / "feedlink-client", "Log_");
    return logs.empty() ? std::string() : testing::readFile(logs[0]);
  }
  const test::TestWallApi& api() const { return api_; }

 private:
  testing::ProgramCopy install_;
  fs::path runtime_;
  test::TestWall wall_;
  test::WebRtcAnswerer answerer_{wall_};
  test::TestWallApi api_;
  std::unique_ptr<testing::ChildProcess> client_;
};

TEST(WindowedStream, ThePageStartsADisplayThatDecodesAtTheWall) {
  WindowedStreamRun run("windowed-stream", "Through the window");
  testing::ChildProcess& client = run.start();
  ASSERT_TRUE(client.spawned());
  EXPECT_TRUE(run.decodes(30)) << run.log() << client.err();
  EXPECT_GE(run.api().reservedSlots(), 1);
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(60s), 0) << client.err();
}

// The window's X server goes away while a display of it streams: the
// program stops the stream in its usual teardown before its log closes,
// instead of the toolkit ending the process at once.
TEST(WindowedStream, ALostXServerStopsTheStreamBeforeTheEnd) {
  WindowedStreamRun run("windowed-stream-lost", "Lost server");
  testing::PrivateXServer server(1024, 768, 24);
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  testing::ChildProcess& client = run.start(server.display());
  ASSERT_TRUE(client.spawned());
  ASSERT_TRUE(run.decodes(1)) << run.log() << client.err();

  server.kill();
  EXPECT_EQ(client.wait(60s), 0) << client.err();
  const std::string text = run.log();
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
