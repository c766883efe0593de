// The "stream" mode against an independent WebRTC implementation: headless
// Chromium opens the renderer page the test wall serves, answers the
// client's offer (taking the codec the wall prefers), plays display 0 and
// reports what it decoded.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ui-host/child_process.h"
#include "wall/browser_relay.h"
#include "wall/test_wall.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::ChildProcess;

class ChromiumRenderer : public ::testing::TestWithParam<std::string> {};

TEST_P(ChromiumRenderer, DecodesTheStreamOfDisplayZero) {
  const std::string codec = GetParam();
  ASSERT_TRUE(fs::exists("/usr/bin/chromium"));
  test::TestWall wall;
  test::BrowserRelay relay(wall, HALVIT_RENDERER_PAGE);

  const fs::path profile =
      fs::temp_directory_path() / ("halvit-chromium-profile-" + std::to_string(::getpid()) +
                                   "-" + codec);
  fs::remove_all(profile);
  struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removeProfile{profile};  // after the browser has ended
  // Nothing but 127.0.0.1: no background traffic, and no other name resolves.
  ChildProcess browser("/usr/bin/chromium",
                {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile.string(),
                 // The session's keyring would wait for an unlock prompt.
                 "--password-store=basic", "--use-mock-keychain",
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                 "--autoplay-policy=no-user-gesture-required",
                 "--disable-features=WebRtcHideLocalIpsWithMdns", relay.pageUrl(codec)},
                "chromium", {.ownProcessGroup = true, .beforeSpawn = {}});
  ASSERT_TRUE(browser.spawned());
  // The page is up once its first (empty) report arrives.
  ASSERT_TRUE(relay.waitFor([](const test::BrowserReport& r) { return r.reports > 0; }, 30s))
      << browser.err();

  ChildProcess client(HALVIT_CLIENT_EXE,
               {"stream", "--signal", "127.0.0.1:" + std::to_string(wall.port()), "--fps", "15", "--no-audio", "--stun", "stun:127.0.0.1:3478"},
               "stream-" + codec, {.ownProcessGroup = true, .beforeSpawn = {}});
  ASSERT_TRUE(client.spawned());
  ASSERT_TRUE(wall.waitForMessages("hello", 1, 20s)) << client.err();
  ASSERT_TRUE(wall.send(R"({"type":"request_reoffer"})"));

  const bool decoded = relay.waitFor(
      [](const test::BrowserReport& r) { return r.framesDecoded >= 20 && r.width > 0; }, 40s);
  const test::BrowserReport report = relay.report();
  ASSERT_TRUE(decoded) << "offers " << relay.offersRelayed() << ", answers "
                       << relay.answersRelayed() << ", connection " << report.connection
                       << ", frames " << report.framesDecoded << ", error " << report.error
                       << "\nreceiver: " << report.receiver
                       << "\n" << client.err();
  EXPECT_EQ(relay.offersRelayed(), 1);
  EXPECT_EQ(relay.answersRelayed(), 1);
  EXPECT_EQ(report.connection, "connected");
  EXPECT_EQ(report.codec, "video/" + codec);
  EXPECT_EQ(report.error, "");
  // Display 0 is 1920x1080; the encoder may send it scaled, never another shape.
  EXPECT_LE(report.width, 1920);
  EXPECT_GE(report.width, 320);
  EXPECT_NEAR(report.width * 1080.0 / report.height, 1920.0, 8.0)
      << report.width << "x" << report.height;
  std::cout << "[ renderer ] " << report.codec << " " << report.width << "x" << report.height
            << ", " << report.framesDecoded << " frames decoded" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Codecs, ChromiumRenderer, ::testing::Values("VP8", "VP9", "AV1"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace halvit
