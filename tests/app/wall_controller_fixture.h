#pragma once
// A controller attached to a recording UI whose control host is a test wall
// on loopback, with a fresh certificate pin store, so that each test starts
// as a client meeting the wall for the first time.
#include <chrono>
#include <string>

#include "app/controller_fixture.h"
#include "app/token_wall.h"
#include "diagnostics/cert_pin_store.h"
#include "support/loopback.h"
#include "wall/protected_files.h"
#include "wall/test_wall_api.h"

namespace halvit::test {

class WallControllerTest : public ControllerTest {
 protected:
  void SetUp() override { setCertPinStore(nullptr); }
  void TearDown() override {
    ControllerTest::TearDown();
    setCertPinStore(nullptr);
  }

  // The controller starts with the wall's address; nothing is fetched yet.
  // The supervisor's thread is stopped (its first pass may or may not have
  // run): tests run its passes themselves, so none meets a scripted answer
  // meant for another request.
  AppController& attachedToWall(TestWallApi& wall) {
    make(fixedServices(), wall.host(), wall.port()).attachUi(ui_.sender());
    controller_->stopSessionSupervisor();
    return *controller_;
  }
  // The same, and "setControlHost" has read the wall's configuration.
  AppController& connectedTo(TestWallApi& wall) {
    attachedToWall(wall);
    connect(wall);
    return *controller_;
  }
  void connect(TestWallApi& wall) {
    ui_.clear();
    sendJson({{"cmd", "setControlHost"}, {"host", wall.host()}, {"port", wall.port()}});
    EXPECT_FALSE(waitForAuth([](const nlohmann::json& e) { return e["configured"] == true; }).is_null());
  }

  // The API announces `signalingPort` (plain) for signaling and, as its only
  // ICE server, a loopback port nobody answers, so ICE stays on loopback.
  static void announceLoopbackSignaling(TestWallApi& api, int signalingPort) {
    api.setSignaling(signalingPort, "/signal", false);
    nlohmann::json stun = nlohmann::json::object();
    stun["urls"] = "stun:127.0.0.1:" + std::to_string(unusedLoopbackPort());
    nlohmann::json patch = nlohmann::json::object();
    patch["iceServers"] = nlohmann::json::array({stun});
    api.patchSourceConfig(patch);
  }

  // The token of the sign-in kept for `wall`, as the next run reads it.
  static std::string keptTokenOf(const TestWallApi& wall) {
    return KeptSignIns::load(TokenWall{}).tokenFor(TokenWall{wall.host(), wall.port(), ""});
  }
  // A sign-in as an earlier version kept it: the token and its wall.
  static void keepOlderSignIn(const std::string& token, const std::string& host, int port,
                              const std::string& systemId = "") {
    ASSERT_TRUE(writeProtectedFile(kTokenFileName, token));
    ASSERT_TRUE(writeProtectedFile(kTokenWallFileName,
                                   nlohmann::json{{"host", host}, {"port", port}, {"systemId", systemId}}.dump()));
  }

  // The first "auth" event (recorded so far or still to come) that matches.
  template <typename Match>
  nlohmann::json waitForAuth(Match match) {
    return ui_.waitUntil("auth", match);
  }
  // The latest "auth" event; an empty object before the first.
  nlohmann::json lastAuth() {
    const auto all = ui_.eventsNamed("auth");
    return all.empty() ? nlohmann::json::object() : all.back();
  }
  nlohmann::json waitForStatus(const std::string& status) {
    return waitForAuth([&](const nlohmann::json& e) { return e["status"] == status; });
  }
  // Sends a command and waits until its worker has finished.
  void run(const nlohmann::json& command) {
    sendJson(command);
    waitForWorkers();
  }
  void waitForWorkers() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (controller_->runningWorkers() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(controller_->runningWorkers(), 0u);
  }
};

}  // namespace halvit::test
