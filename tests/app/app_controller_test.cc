// The controller's lifetime: construction from the stored state, attaching
// the UI, the coalesced state push, withSource and shutdown, also with
// command workers still in flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/controller_fixture.h"
#include "app/token_wall.h"
#include "wall/client_settings.h"
#include "wall/protected_files.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using test::ControllerTest;
using ::testing::ElementsAre;

class AppControllerTest : public ControllerTest {};

TEST_F(AppControllerTest, ConstructionTakesThePortTheTokenAndTheSettings) {
  {
    auto& c = make(fixedServices(), "", 0);
    EXPECT_EQ(c.controlPort(), 8443);
    EXPECT_EQ(c.apiHost(), "") << "no host, no endpoint";
    EXPECT_EQ(c.authState(), AppController::unauth);
    EXPECT_FALSE(c.developerMode());
    EXPECT_TRUE(c.autoRecoverMissing());
    EXPECT_EQ(c.autoRecoveryMatchMode(), "strict");
    EXPECT_FALSE(log_.settledLines("no stored token - login required").empty());
  }
  ASSERT_TRUE(writeProtectedFile(kTokenFileName, "stored-token"));
  ClientSettings settings;
  settings.lastHost = "wall.local";
  settings.developerMode = true;
  settings.autoRecoverMissing = false;
  settings.autoRecoveryMatchMode = "loose";
  saveClientSettings(settings);

  auto& c = make(fixedServices(), "wall.local", -5);
  EXPECT_EQ(c.controlPort(), 8443);
  EXPECT_EQ(c.apiHost(), "wall.local");
  EXPECT_EQ(c.authState(), AppController::authed) << "a stored token signs in without a request";
  EXPECT_TRUE(c.developerMode());
  EXPECT_FALSE(c.autoRecoverMissing());
  EXPECT_EQ(c.autoRecoveryMatchMode(), "loose");
  EXPECT_FALSE(log_.settledLines("reusing stored session token (authenticate-once)").empty());
  // The token itself is never logged.
  EXPECT_TRUE(log_.settledLines("stored-token").empty());
}

// A token an earlier version kept without its wall is the sign-in of the
// wall that version used last, never of a wall this run was told of on its
// command line: that one would be sent a token it never issued.
TEST_F(AppControllerTest, ATokenKeptWithoutItsWallIsTheLastUsedWallsNeverTheCommandLines) {
  ClientSettings settings;
  settings.lastHost = "wall-a.local";
  settings.controlPort = 9443;
  ASSERT_TRUE(saveClientSettings(settings));
  const struct {
    const char* host;
    int port;
    bool signedIn;
  } starts[] = {{"wall-b.local", 9443, false}, {"wall-a.local", 8443, false}, {"", 0, false}, {"WALL-A.local.", 9443, true}};
  for (const auto& start : starts) {
    SCOPED_TRACE(std::string(start.host) + ":" + std::to_string(start.port));
    deleteProtectedFile(kSignInsFileName);
    ASSERT_TRUE(writeProtectedFile(kTokenFileName, "stored-token"));
    auto& c = make(fixedServices(), start.host, start.port);
    EXPECT_EQ(c.authState() == AppController::authed, start.signedIn);
    const KeptSignIns kept = KeptSignIns::load(TokenWall{});
    EXPECT_EQ(kept.tokenFor({"wall-a.local", 9443, ""}), "stored-token") << "kept for the wall last used";
    EXPECT_EQ(kept.all().size(), 1u);
    controller_.reset();
  }
}

TEST_F(AppControllerTest, ATokenOfAnotherWallIsNotSaidToBeReused) {
  ASSERT_TRUE(writeProtectedFile(kTokenFileName, "stored-token"));
  ASSERT_TRUE(writeProtectedFile(kTokenWallFileName, R"({"host":"wall-a.local","port":8443,"systemId":""})"));
  auto& c = make(fixedServices(), "wall-b.local", 8443);
  EXPECT_EQ(c.authState(), AppController::unauth);
  EXPECT_TRUE(log_.settledLines("reusing stored session token").empty());
  EXPECT_FALSE(
      log_.settledLines("stored session token was issued by another wall - login required").empty());
}

// A token belongs to its wall's address however the address is spelt.
TEST_F(AppControllerTest, ATokenOfOneAddressInAnotherSpellingIsReused) {
  ASSERT_TRUE(writeProtectedFile(kTokenFileName, "stored-token"));
  ASSERT_TRUE(writeProtectedFile(kTokenWallFileName, R"({"host":"127.0.0.1","port":8443,"systemId":""})"));
  auto& c = make(fixedServices(), "[::ffff:7f00:1]", 8443);
  EXPECT_EQ(c.authState(), AppController::authed);
  EXPECT_TRUE(isTokenWall({"127.1", 8443, ""}, {"2130706433", 8443, ""}));
  EXPECT_TRUE(isTokenWall({"wall.lan", 8443, ""}, {"WALL.lan.", 8443, ""}));
  EXPECT_FALSE(isTokenWall({"127.0.0.1", 8443, ""}, {"127.0.0.2", 8443, ""}));
  EXPECT_FALSE(isTokenWall({"127.0.0.1", 8443, ""}, {"127.0.0.1", 9443, ""}));
}

TEST_F(AppControllerTest, AttachingTwiceOnlyReplacesTheSender) {
  auto& c = make();
  test::RecordingUi first;
  c.attachUi(first.sender());
  c.attachUi(ui_.sender());
  c.logToUi("info", "hello");
  EXPECT_TRUE(first.texts().empty());
  EXPECT_THAT(ui_.texts(), ElementsAre(R"({"event":"log","level":"info","msg":"hello"})"));
}

TEST_F(AppControllerTest, ALogTextThatIsNotUtf8StillReachesTheUi) {
  auto& c = attached();
  c.logToUi("warn", "window \xC3(\xff) gone");
  ASSERT_EQ(ui_.texts().size(), 1u);
  EXPECT_EQ(ui_.events().at(0)["msg"], "window \xEF\xBF\xBD(\xEF\xBF\xBD) gone");
}

// A line that carries a peer's megabyte reaches the page, its history and
// the log cut, with its length.
TEST_F(AppControllerTest, AHugeLogTextReachesTheUiCut) {
  auto& c = attached();
  c.logToUi("error", "protocol_error (x) - " + std::string(1u << 20, 'y'));
  ASSERT_EQ(ui_.texts().size(), 1u);
  const std::string msg = ui_.events().at(0)["msg"];
  EXPECT_LT(msg.size(), 2100u);
  EXPECT_TRUE(msg.starts_with("protocol_error (x) - yyy")) << msg.substr(0, 40);
  EXPECT_TRUE(msg.ends_with("y\u2026 (1048597 bytes)")) << msg.substr(msg.size() - 40);
}

TEST_F(AppControllerTest, AStateRequestBurstGivesOneEventAfterTheDelay) {
  auto& c = make();
  // Without the push thread the state goes out at once, on this thread.
  c.attachUi(ui_.sender());
  c.stopStatePush();
  c.requestStatePush();
  EXPECT_EQ(ui_.eventsNamed("state").size(), 1u);
  ui_.clear();

  // A fresh controller with its push thread running.
  controller_->shutdown();
  auto& d = make();
  d.attachUi(ui_.sender());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) d.requestStatePush();
  ASSERT_EQ(ui_.waitFor("state").size(), 1u);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_GE(sent - start, 55ms);
  // Nothing more follows the burst.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(ui_.eventsNamed("state").size(), 1u);

  // A later request is a new burst.
  d.requestStatePush();
  EXPECT_EQ(ui_.waitFor("state", 2).size(), 2u);
}

TEST_F(AppControllerTest, WithSourceRunsOnlyOnALiveSession) {
  auto& c = attached();
  addSession("live");
  std::string seen;
  EXPECT_TRUE(c.withSource("live", [&](SourceSession& s) { seen = s.streamId; }));
  EXPECT_EQ(seen, "live");
  EXPECT_TRUE(ui_.texts().empty());
  EXPECT_FALSE(c.withSource("gone", [&](SourceSession&) { ADD_FAILURE(); }));
  EXPECT_THAT(ui_.texts(), ElementsAre(R"({"event":"log","level":"error","msg":"no such source: gone"})"));
}

TEST_F(AppControllerTest, ShutdownStopsEverySessionAndLogsTheCount) {
  auto& c = attached();
  addSession("a");
  addSession("b");
  c.ensureAutoRecoveryThread();
  c.shutdown();
  EXPECT_FALSE(log_.settledLines("monitors stopped (").empty());
  EXPECT_FALSE(log_.settledLines("2 session(s) torn down (").empty());
  EXPECT_FALSE(c.withSource("a", [](SourceSession&) {}));
  // A second shutdown and every stop find nothing left to do.
  c.shutdown();
  c.stopStatePush();
  c.stopAutoRecovery();
  EXPECT_FALSE(log_.settledLines("0 session(s) torn down (").empty());
  EXPECT_FALSE(testing::waitForEvents("client.disconnect", 1).empty());
}

TEST_F(AppControllerTest, ShutdownWaitsForWorkersInFlightAndRefusesNewOnes) {
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  AppServices services = fixedServices();
  services.listWindows = [&] {
    while (!release.load()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    finished.fetch_add(1);
    return std::vector<WindowInfo>{};
  };
  auto& c = attached(std::move(services));
  for (int i = 0; i < 3; ++i) send(R"({"cmd":"listWindows"})");
  EXPECT_EQ(c.runningWorkers(), 3u);
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release = true;
  });
  c.shutdown();
  releaser.join();
  EXPECT_EQ(finished.load(), 3) << "shutdown returned before its workers ended";
  EXPECT_EQ(c.runningWorkers(), 0u);
  EXPECT_EQ(ui_.eventsNamed("windows").size(), 3u);

  send(R"({"cmd":"listWindows"})");
  EXPECT_EQ(c.runningWorkers(), 0u) << "no worker starts once shutting down";
}

TEST_F(AppControllerTest, TheDestructorWaitsForAWorkerThatOutlastsShutdown) {
  // A worker that shutdown's bounded wait gives up on: the destructor still
  // waits, so the worker's last touch of the controller is safe.
  std::atomic<bool> release{false};
  AppServices services = fixedServices();
  services.listDisplays = [&] {
    while (!release.load()) std::this_thread::sleep_for(5ms);
    return std::vector<DisplayInfo>{};
  };
  auto& c = attached(std::move(services));
  send(R"({"cmd":"listDisplays"})");
  std::thread releaser([&] {
    std::this_thread::sleep_for(6s);
    release = true;
  });
  c.shutdown();
  EXPECT_FALSE(log_.settledLines("1 command worker(s) still running").empty());
  controller_.reset();
  releaser.join();
  EXPECT_EQ(ui_.eventsNamed("displays").size(), 1u);
}

}  // namespace
}  // namespace halvit
