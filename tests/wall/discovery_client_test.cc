// Whole discovery runs on loopback: every interface, group and broadcast
// destination is injected as a 127.x address, and the walls answer from
// 127.x sockets. Nothing is sent anywhere else.
#include "wall/discovery_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "wall/test_discovery_wall.h"
#include "wall/test_wall_api.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::TestDiscoveryWall;

std::uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Walls at the group (127.0.0.2), the directed broadcast of 127.0.0.1/24
// (127.0.0.255) and the stand-in for the limited broadcast (127.0.0.3).
class DiscoveryRun : public ::testing::Test {
 protected:
  TestDiscoveryWall::Options wallAt(const std::string& address, const std::string& systemId) {
    TestDiscoveryWall::Options o;
    o.address = address;
    o.port = port_;
    o.systemId = systemId;
    o.hostname = "wall-" + systemId;
    return o;
  }
  DiscoveryOptions options() const {
    DiscoveryOptions o;
    o.port = port_;
    o.group = "127.0.0.2";
    o.network = DiscoveryNetwork{{{ip("127.0.0.1"), ip("255.255.255.0")}}, "127.0.0.3"};
    return o;
  }

  static TestDiscoveryWall::Options groupWall() {
    TestDiscoveryWall::Options o;
    o.systemId = "group-wall";
    o.hostname = "wall-g";
    return o;  // at 127.0.0.2, on a port the kernel picks
  }

  TestDiscoveryWall group_{groupWall()};
  int port_ = group_.port();
};

TEST_F(DiscoveryRun, ProbesEveryDestinationInThreeRoundsAndListsTheWalls) {
  ASSERT_TRUE(group_.listening());
  test::TestWallApi identity;
  auto signedWall = wallAt("127.0.0.255", "signed-wall");
  signedWall.signer = &identity;
  TestDiscoveryWall directed(signedWall);
  TestDiscoveryWall limited(wallAt("127.0.0.3", "limited-wall"));
  ASSERT_TRUE(directed.listening());
  ASSERT_TRUE(limited.listening());

  DiscoveryOptions o = options();
  o.siteKey = "site-key-1";
  // A second interface without a netmask: no directed broadcast from it.
  o.network->interfaces.push_back({ip("127.0.0.4"), 0});
  o.pinnedKeyLookup = [&](const std::string& id) {
    return id == "signed-wall" ? identity.discoveryPubKey() : std::string();
  };
  const DiscoveryResult r = DiscoveryClient::run(o);

  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.interfaces, 2);
  EXPECT_EQ(r.probesSent, 15);  // 3 rounds x (3 + 2)
  EXPECT_EQ(group_.probes().size(), 6u);
  EXPECT_EQ(limited.probes().size(), 6u);
  EXPECT_EQ(directed.probes().size(), 3u);
  EXPECT_EQ(r.offersReceived, 15);
  EXPECT_EQ(r.offersRejected, 0);

  // One probe text for the whole run, with the site-key proof of its nonce.
  const std::string probe = group_.probes().front();
  EXPECT_EQ(probe.size(), 256u);
  for (const auto& p : limited.probes()) EXPECT_EQ(p, probe);
  const json parsed = json::parse(probe);
  const std::string nonce = parsed["nonce"];
  EXPECT_EQ(nonce.size(), 22u);
  EXPECT_EQ(parsed["siteAuth"], siteAuthProof("site-key-1", nonce));

  ASSERT_EQ(r.systems.size(), 3u);
  EXPECT_EQ(r.systems[0].systemId, "signed-wall");  // verified first
  EXPECT_TRUE(r.systems[0].verified());
  for (const auto& s : r.systems) {
    SCOPED_TRACE(s.systemId);
    // Answered on both sockets with one host and port: one address.
    ASSERT_EQ(s.endpoints.size(), 1u);
    EXPECT_EQ(s.endpoints[0].host, "127.0.0.1");
    EXPECT_TRUE(s.endpoints[0].loopback);
    EXPECT_TRUE(s.endpoints[0].routable);
    EXPECT_TRUE(s.duplicateNameConflict);  // all three are "HQ · Lobby"
  }
}

TEST_F(DiscoveryRun, DatagramsThatAreNoOfferForThisRunAreCountedAndDropped) {
  // The name that makes this wall's offer exactly kMaxOfferBytes long.
  json sized = group_.offer("BBBBBBBBBBBBBBBBBBBBBB");
  sized["systemName"] = "";
  const std::string fullName(kMaxOfferBytes - sized.dump().size(), 'n');
  group_.setAnswer([fullName](const json&, const json& offer) {
    json wrongNonce = offer;
    wrongNonce["nonce"] = "BBBBBBBBBBBBBBBBBBBBBB";
    json big = offer;
    big["systemName"] = fullName;
    json tooBig = big;
    tooBig["systemName"] = fullName + "n";
    return std::vector<std::string>{"not json", wrongNonce.dump(), tooBig.dump(), big.dump()};
  });
  DiscoveryOptions o = options();
  o.network->limitedBroadcast.clear();
  o.network->interfaces[0].netmask = 0;  // the group alone: one answer set per round
  const DiscoveryResult r = DiscoveryClient::run(o);
  EXPECT_EQ(r.probesSent, 3);
  EXPECT_EQ(r.offersReceived, 6);  // the wrong nonce and the 2048-byte offer, each round
  // Not JSON, the wrong nonce and the 2049 bytes (never read whole), each round.
  EXPECT_EQ(r.offersRejected, 9);
  EXPECT_EQ(r.rejectedMalformed, 3);
  EXPECT_EQ(r.rejectedOtherRun, 3);
  EXPECT_EQ(r.rejectedOversized, 3);
  ASSERT_EQ(r.systems.size(), 1u);
  EXPECT_EQ(r.systems[0].systemName, fullName);  // the 2048-byte offer
}

// A LAN host answering every probe under hundreds of new ids: the run lists
// as many walls as it keeps and counts every other offer as dropped.
TEST_F(DiscoveryRun, AnOfferFloodIsCutAtTheWallCap) {
  auto next = std::make_shared<std::atomic<int>>(0);
  group_.setAnswer([next](const json&, const json& offer) {
    std::vector<std::string> out;
    for (int i = 0; i < 200; ++i) {
      json o = offer;
      o["systemId"] = "flood-" + std::to_string((*next)++);
      out.push_back(o.dump());
    }
    return out;
  });
  DiscoveryOptions o = options();
  o.network->limitedBroadcast.clear();
  o.network->interfaces[0].netmask = 0;  // the group alone
  const DiscoveryResult r = DiscoveryClient::run(o);
  EXPECT_EQ(r.systems.size(), kMaxDiscoveryWalls);
  EXPECT_GT(r.offersDropped, 0);
  EXPECT_EQ(r.offersReceived, static_cast<int>(kMaxDiscoveryWalls) + r.offersDropped);
  EXPECT_EQ(r.offersRejected, 0);
}

TEST_F(DiscoveryRun, AForgedOfferAnsweringFirstDoesNotWinAgainstTheSignedOne) {
  test::TestWallApi identity;
  auto genuineOptions = wallAt("127.0.0.3", "paired-wall");
  genuineOptions.signer = &identity;
  genuineOptions.host = "127.0.0.1";
  TestDiscoveryWall genuine(genuineOptions);
  genuine.setAnswer([](const json&, const json& offer) {
    std::this_thread::sleep_for(100ms);  // the impostor is always faster
    return std::vector<std::string>{offer.dump()};
  });
  group_.setAnswer([](const json&, const json& offer) {
    json forged = offer;
    forged["systemId"] = "paired-wall";
    forged["host"] = "127.0.0.66";
    forged["systemName"] = "Lobby (new)";
    forged["publicUrl"] = "http://127.0.0.66/";
    return std::vector<std::string>{forged.dump()};
  });
  DiscoveryOptions o = options();
  o.network->interfaces[0].netmask = 0;
  o.pinnedKeyLookup = [&](const std::string& id) {
    return id == "paired-wall" ? identity.discoveryPubKey(true) : std::string();
  };
  const DiscoveryResult r = DiscoveryClient::run(o);
  ASSERT_EQ(r.systems.size(), 1u);
  const DiscoveredSystem& s = r.systems[0];
  EXPECT_TRUE(s.verified());
  EXPECT_EQ(s.unverifiedOffers, 3);
  EXPECT_TRUE(s.duplicateIdConflict);
  EXPECT_EQ(s.systemName, "Lobby");
  ASSERT_EQ(s.endpoints.size(), 1u);
  EXPECT_EQ(s.endpoints[0].host, "127.0.0.1");
  EXPECT_EQ(s.baseUrl(), "https://127.0.0.1:8443");
}

TEST(DiscoveryRunStart, FailsWhenNoInterfaceCanBeBound) {
  DiscoveryOptions o;
  o.group = "127.0.0.2";
  o.port = 9;
  // TEST-NET-1 is never a local address: the bind fails and nothing is sent.
  o.network = DiscoveryNetwork{{{ip("192.0.2.1"), 0}}, ""};
  const DiscoveryResult r = DiscoveryClient::run(o);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.error, "no usable network interface");
  EXPECT_EQ(r.interfaces, 0);
  EXPECT_EQ(r.probesSent, 0);
  EXPECT_TRUE(r.systems.empty());
}

TEST(DiscoveryRunStart, RunsAreAtLeastFiveSecondsApart) {
  const std::int64_t t0 = 1'000'000;
  EXPECT_TRUE(DiscoveryClient::tryStartRun(t0));
  EXPECT_FALSE(DiscoveryClient::tryStartRun(t0 + 4999));
  EXPECT_FALSE(DiscoveryClient::tryStartRun(t0 + 4999));  // a refusal keeps the old time
  EXPECT_TRUE(DiscoveryClient::tryStartRun(t0 + 5000));
  EXPECT_FALSE(DiscoveryClient::tryStartRun(t0 + 9999));
}

TEST(DiscoveryInterfaces, ListsLoopbackWithItsNetmask) {
  // Only reads the interface list; nothing is sent.
  const auto list = listIpv4Interfaces();
  const auto lo = std::find_if(list.begin(), list.end(),
                               [](const Ipv4Interface& i) { return i.address == ip("127.0.0.1"); });
  ASSERT_NE(lo, list.end());
  EXPECT_EQ(lo->netmask, ip("255.0.0.0"));
  for (const auto& i : list) EXPECT_NE(i.address, 0u);
}

TEST(DiscoveryTestNetwork, OnlyLoopbackAddressesAreTaken) {
  const DiscoveryTestNetwork ok = parseDiscoveryTestNetwork(
      "interface=127.0.0.1/255.0.0.0;interface=127.0.0.4/"
      "0.0.0.0;group=127.0.0.2;port=40123;broadcast=127.0.0.3");
  ASSERT_EQ(ok.network.interfaces.size(), 2u);
  EXPECT_EQ(ok.network.interfaces[0].netmask, ip("255.0.0.0"));
  EXPECT_EQ(ok.group, "127.0.0.2");
  EXPECT_EQ(ok.port, 40123);
  EXPECT_EQ(ok.network.limitedBroadcast, "127.0.0.3");
  EXPECT_EQ(parseDiscoveryTestNetwork("interface=127.0.0.1/255.0.0.0;group=127.0.0.2;port=1")
                .network.limitedBroadcast,
            "");
  for (const std::string bad : {
           "interface=10.0.0.1/255.0.0.0;group=127.0.0.2;port=40123",
           "interface=127.0.0.1/255.0.0.0;group=239.255.90.14;port=40123",
           "interface=127.0.0.1/255.0.0.0;group=127.0.0.2;port=40123;broadcast=255.255.255.255",
           "interface=127.0.0.1/255.0.0.0;group=127.0.0.2;port=0",
           "interface=127.0.0.1;group=127.0.0.2;port=40123",
           "garbage",
       }) {
    const DiscoveryTestNetwork n = parseDiscoveryTestNetwork(bad);
    EXPECT_TRUE(n.network.interfaces.empty()) << bad;
    EXPECT_EQ(n.network.limitedBroadcast, "") << bad;
  }
}

}  // namespace
}  // namespace halvit
