// The "discovery" event: the entries built from a run's result, and whole
// runs through the controller on loopback (the interfaces, group and port
// are injected through the test network variable; nothing leaves 127.0.0.0/8).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "app/discovery_event.h"
#include "app/wall_controller_fixture.h"
#include "wall/discovery_network.h"
#include "wall/discovery_wire.h"
#include "wall/test_discovery_wall.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The endpoints stay empty here, so a test that needs a host or port must add them. The
// fingerprint is 64 characters long, the length of a SHA-256 digest written in hex.
DiscoveredSystem wallNamed(const std::string& id, const std::string& name, const std::string& site) {
  DiscoveredSystem s;
  s.systemId = id;
  s.systemName = name;
  s.site = site;
  s.status = "ok";
  s.certSha256 = std::string(64, 'c');
  s.certNames = {"wall.local"};
  return s;
}

// A wall is reported as unverified when it is paired and its signature is not valid; either flag
// alone is not enough. The endpoint list then decides which address checks run for the row.
TEST(DiscoveryEventTest, EntriesShowAddressesAndHowFarTheWallIsTrusted) {
  DiscoveredSystem bare = wallNamed("bare", "", "");
  DiscoveredSystem reached = wallNamed("reached", "Lobby", "HQ");
  // The first endpoint is the routable one and the second is loopback. The last number of each (5
  // and 9) has no counterpart in the endpoint JSON expected below.
  reached.endpoints = {{"10.1.2.3", 9443, "https", true, false, 5}, {"127.0.0.1", 8443, "https", false, true, 9}};
  const struct {
    DiscoveredSystem system;
    bool paired, valid;
    bool unverified;
  } cases[] = {
      {bare, false, false, false},  // never paired: nothing to doubt
      {bare, true, false, true},    // paired, and the offer did not verify
      {bare, true, true, false},
      {reached, false, true, false},
  };
  for (const auto& k : cases) {
    DiscoveredSystem s = k.system;
    s.paired = k.paired;
    s.signatureValid = k.valid;
    // Set in every row, so the unverified row stands for a signature that was sent and failed, not
    // for one that was missing.
    s.signaturePresent = true;
    const json e = discoveredSystemJson(s);
    SCOPED_TRACE(s.systemId + (k.paired ? " paired" : "") + (k.valid ? " valid" : ""));
    EXPECT_EQ(e["identityUnverified"], k.unverified);
    EXPECT_EQ(e["paired"], k.paired);
    EXPECT_EQ(e["signatureValid"], k.valid);
    EXPECT_EQ(e["displayName"], s.displayName());
    EXPECT_EQ(e["baseUrl"], s.baseUrl());
    EXPECT_EQ(e["certNames"], json({"wall.local"}));
    if (s.endpoints.empty()) {
      EXPECT_EQ(e["endpoints"], json::array());
      // Without endpoints the two keys are left out, not sent as null or zero, so a reader has to
      // test for them first.
      EXPECT_FALSE(e.contains("host"));
      EXPECT_FALSE(e.contains("port"));
      EXPECT_EQ(e["displayName"], "Halvit Deck System");
    } else {
      // The top-level host and port repeat the first endpoint, so a reader that needs one address
      // can skip the list.
      EXPECT_EQ(e["host"], "10.1.2.3");
      EXPECT_EQ(e["port"], 9443);
      EXPECT_EQ(e["endpoints"][1], json({{"host", "127.0.0.1"}, {"port", 8443}, {"scheme", "https"},
                                          {"routable", false}, {"loopback", true}}));
    }
  }
}

// The counters are given four different values (2, 6, 5, 1), so two of them swapped in the event
// would show.
TEST(DiscoveryEventTest, TheErrorIsGivenOnlyWhenTheRunFailed) {
  DiscoveryResult r;
  r.systems = {wallNamed("a", "A", "")};
  r.interfaces = 2;
  r.probesSent = 6;
  r.offersReceived = 5;
  r.offersRejected = 1;
  json done = discoveryDoneEvent(r);
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["systems"].size(), 1u);
  EXPECT_EQ(done["interfaces"], 2);
  EXPECT_EQ(done["probesSent"], 6);
  EXPECT_EQ(done["offersReceived"], 5);
  EXPECT_EQ(done["offersRejected"], 1);
  EXPECT_FALSE(done.contains("error"));

  DiscoveryResult failed;
  failed.failed = true;
  failed.error = "no usable network interface";
  // A failed run still carries an empty systems array, so a reader can loop over it without a
  // check. The error text becomes the key of an object with an empty set of variables.
  done = discoveryDoneEvent(failed);
  EXPECT_EQ(done["systems"], json::array());
  EXPECT_EQ(done["error"], json({{"key", "no usable network interface"}, {"vars", json::object()}}));
}

class DiscoveryRequestTest : public test::ControllerTest {
 protected:
  // The override is set through a free function and would carry over into the next test. It is
  // cleared after the base's teardown, so a run still going until then keeps the injected network
  // instead of the machine's interfaces.
  void TearDown() override {
    ControllerTest::TearDown();
    setDiscoveryTestNetwork(std::nullopt);
  }
  // Polls until no worker runs, and gives up silently after 20 s, leaving the caller's own checks
  // to fail. A count of zero ends the wait at once, so this works only if the run is already
  // counted when send returns.
  void waitForWorkers() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (controller_->runningWorkers() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
  }
};

TEST_F(DiscoveryRequestTest, ARunFindsTheWallWithTheStoredSiteKeyThenTheRateLimitHolds) {
  test::TestDiscoveryWall::Options o;
  o.systemId = "loopback-wall";
  test::TestDiscoveryWall wall(o);  // at 127.0.0.2, the injected group
  ASSERT_TRUE(wall.listening());
  setDiscoveryTestNetwork(parseDiscoveryTestNetwork(
      "interface=127.0.0.1/255.0.0.0;group=127.0.0.2;port=" + std::to_string(wall.port())));

  // Without a UI nothing runs, and the rate limit is not spent.
  make();
  send(R"({"cmd":"discoverSystems"})");
  waitForWorkers();
  EXPECT_TRUE(wall.probes().empty());

  controller_->attachUi(ui_.sender());
  // The spaces around the key are deliberate: the proof checked below is computed from the key
  // without them.
  send(R"({"cmd":"setSiteKey","siteKey":" site-key-9 "})");
  send(R"({"cmd":"discoverSystems"})");
  waitForWorkers();
  auto events = ui_.eventsNamed("discovery");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], json({{"event", "discovery"}, {"state", "searching"}, {"systems", json::array()}}));
  EXPECT_EQ(events[1]["state"], "done");
  ASSERT_EQ(events[1]["systems"].size(), 1u);
  EXPECT_EQ(events[1]["systems"][0]["systemId"], "loopback-wall");
  EXPECT_FALSE(events[1].contains("error"));
  // The probe count is taken from the event, so the log and the event must agree while the test
  // fixes no number itself.
  EXPECT_EQ(log_.count("found 1 system(s) via 1 interface(s) (" + std::to_string(events[1]["probesSent"].get<int>()) +
                       " probes, "),
            1);
  ASSERT_FALSE(wall.probes().empty());
  const json probe = json::parse(wall.probes()[0]);
  // The proof depends on the nonce the probe carries, so it is computed again from that probe and
  // not compared with a constant.
  EXPECT_EQ(probe["siteAuth"], siteAuthProof("site-key-9", probe["nonce"].get<std::string>()));

  ui_.clear();
  // Asked again right after a run, the command gets a single throttled event with no searching
  // event before it. The clear above keeps the first run's two events out of this comparison.
  send(R"({"cmd":"discoverSystems"})");
  waitForWorkers();
  EXPECT_THAT(ui_.eventsNamed("discovery"),
              ::testing::ElementsAre(json({{"event", "discovery"}, {"state", "throttled"}, {"systems", json::array()}})));
}

// The page lists walls with the names the terminal prints: two that read
// alike (a site run into a name beside the genuine site and name) each carry
// the note that tells them apart.
TEST_F(DiscoveryRequestTest, WallsThatReadAlikeAreToldApartOnThePage) {
  // Site and hostname are left at the options' defaults; the expected names at the end rely on
  // these being HQ and wall-a.
  test::TestDiscoveryWall::Options genuine;
  genuine.systemId = "lobby-0001";
  genuine.systemName = "Lobby Wall";
  test::TestDiscoveryWall one(genuine);  // at the group, 127.0.0.2
  test::TestDiscoveryWall::Options lookAlike;
  // Probes go to one port, so the second wall takes the first one's port and needs an address of
  // its own.
  lookAlike.address = "127.0.0.3";
  lookAlike.port = one.port();
  lookAlike.systemId = "lobby-0002";
  // With an empty site this name is shown as it stands, and equals what the genuine wall's site
  // and name give when joined.
  lookAlike.systemName = "HQ \u00b7 Lobby Wall";
  lookAlike.site = "";
  lookAlike.hostname = "wall-b";
  test::TestDiscoveryWall other(lookAlike);
  ASSERT_TRUE(one.listening());
  ASSERT_TRUE(other.listening());
  // The group reaches the first wall and the broadcast address the second, so one run hears both.
  setDiscoveryTestNetwork(parseDiscoveryTestNetwork("interface=127.0.0.1/255.255.255.0;group=127.0.0.2;broadcast=127.0.0.3;port=" +
                                                    std::to_string(one.port())));
  make();
  controller_->attachUi(ui_.sender());
  // Runs are at least 5 s apart in a process: asked again until one runs.
  json done;
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       done.is_null() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(250ms)) {
    ui_.clear();
    send(R"({"cmd":"discoverSystems"})");
    waitForWorkers();
    // A throttled reply leaves done null, and the loop asks again 250 ms later.
    for (const json& event : ui_.eventsNamed("discovery"))
      if (event["state"] == "done") done = event;
  }
  ASSERT_FALSE(done.is_null());
  std::map<std::string, std::string> shown;
  // Keyed by id, so the order in which the two walls answered does not matter.
  for (const json& system : done["systems"]) shown[system["systemId"]] = system["displayName"];
  EXPECT_EQ(shown["lobby-0001"], "HQ \u00b7 Lobby Wall (wall-a \u00b7 lobby-0001)");
  EXPECT_EQ(shown["lobby-0002"], "HQ \u00b7 Lobby Wall (wall-b \u00b7 lobby-0002)");
}

}  // namespace
}  // namespace halvit
