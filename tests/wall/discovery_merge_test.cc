// How one run's offers become ranked walls: signatures against pinned keys,
// a forged offer racing a genuine one, duplicates, conflicts, names,
// addresses and ranking.
#include "wall/discovery_merge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "wall/test_wall_api.h"

namespace halvit {
namespace {

// The same nonce goes into every offer built here, so differences in the results come from the
// other members or from the key that signed.
constexpr char kNonce[] = "AAECAwQFBgcICQoLDA0ODw";

// Returns the address in network byte order, just as inet_pton stores it. Masks are made the same
// way, so address and mask can be combined without swapping bytes.
std::uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Two walls with different keys stand behind these tests, and only the id "paired" has a pin, to
// the key of genuine_. An offer for that id is checked against the key; any other id has no pin,
// so its signature proves nothing either way.
class DiscoveryMerge : public ::testing::Test {
 protected:
  // An offer from `host` received at `ms` on 127.0.0.1/8.
  ReceivedOffer offer(const std::string& systemId, const std::string& host, std::int64_t ms) const {
    ReceivedOffer r;
    r.offer.nonce = kNonce;
    r.offer.systemId = systemId;
    r.offer.systemName = "Lobby";
    r.offer.site = "HQ";
    // The host name follows the id, so walls that share the name "Lobby" can still be told apart
    // in displayName().
    r.offer.hostname = "wall-" + systemId;
    r.offer.host = host;
    r.offer.port = 8443;
    r.interfaceAddress = ip("127.0.0.1");
    r.interfaceNetmask = ip("255.0.0.0");
    r.elapsedMs = ms;
    return r;
  }
  // Signs a copy of the offer as it stands, so call this after the last change to the id,
  // certificate, host or port. The scheme, publicUrl and systemName are not in the signed text and
  // may differ without breaking the signature.
  ReceivedOffer signedBy(const test::TestWallApi& key, ReceivedOffer r) const {
    const DiscoveryOffer& o = r.offer;
    r.offer.sig = key.sign(offerSignedText(o.nonce, o.systemId, o.certSha256, o.host, o.port));
    return r;
  }
  // An empty string is the answer for an id without a pin. The lookup holds a pointer to the
  // fixture and reads pinned_ at each call, so it must not outlive the test.
  PinnedKeyLookup pins() const {
    return [this](const std::string& id) {
      const auto it = pinned_.find(id);
      return it == pinned_.end() ? std::string() : it->second;
    };
  }

  test::TestWallApi genuine_;
  test::TestWallApi forger_;
  // Built from genuine_, which therefore has to be declared above it: members are initialized in
  // the order of their declaration. The key is pinned in its URL-safe form.
  std::map<std::string, std::string> pinned_{{"paired", genuine_.discoveryPubKey(true)}};
};

// The forger answers first, at 5 ms, and the genuine wall only at 40 ms. Arrival order would
// favour the forger, so the expected values show that a valid signature decides who describes the
// wall.
TEST_F(DiscoveryMerge, AForgedFirstOfferNeverDescribesAPairedWall) {
  for (const bool forgerSigns : {false, true}) {
    SCOPED_TRACE(forgerSigns ? "forger signs with its own key" : "forger does not sign");
    ReceivedOffer forged = offer("paired", "127.0.0.66", 5);
    forged.offer.systemName = "Evil";
    forged.offer.publicUrl = "http://evil.example/";
    forged.offer.certSha256 = "evil";
    // Signing comes after the edits because certSha256 is part of the signed text. The signature
    // is then a correct one by the wrong key, not merely a stale one.
    if (forgerSigns) forged = signedBy(forger_, forged);
    ReceivedOffer real = offer("paired", "127.0.0.1", 40);
    real.offer.certSha256 = "good";
    real.offer.scheme = "http";  // unsigned: a verified wall is reached over https all the same
    // The forged offer stands on both sides of the real one, so the result can't depend on whether
    // the merge meets it before or after a verified offer.
    const auto systems = mergeDiscoveryOffers({forged, signedBy(genuine_, real), forged}, pins());
    ASSERT_EQ(systems.size(), 1u);
    const DiscoveredSystem& s = systems[0];
    EXPECT_TRUE(s.paired);
    EXPECT_TRUE(s.signaturePresent);
    EXPECT_TRUE(s.signatureValid);
    // Both copies of the forged offer count, although they are identical: this is a number of
    // offers, not of senders.
    EXPECT_EQ(s.unverifiedOffers, 2);
    // The forged offers are kept out of the description but still leave a trace here, with "evil"
    // against "good" as the certificate for one id.
    EXPECT_TRUE(s.duplicateIdConflict);
    EXPECT_EQ(s.systemName, "Lobby");
    EXPECT_EQ(s.certSha256, "good");
    EXPECT_EQ(s.publicUrl, "");
    ASSERT_EQ(s.endpoints.size(), 1u);
    EXPECT_EQ(s.endpoints[0].host, "127.0.0.1");
    // The time of the verified offer. The forged ones at 5 ms neither add an endpoint nor make
    // this one look older.
    EXPECT_EQ(s.endpoints[0].firstSeenMs, 40);
    EXPECT_EQ(s.baseUrl(), "https://127.0.0.1:8443");
  }
}

TEST_F(DiscoveryMerge, TrustStatesFollowThePinAndTheSignature) {
  const struct {
    const char* what;
    std::string systemId;
    const test::TestWallApi* signer;
    bool paired, present, valid;
    // Counts offers that fail the check against a pin. An id without a pin has nothing to fail:
    // the unsigned offer gives 1 for "paired" but 0 for "stranger".
    int unverified;
  } cases[] = {
      {"paired, unsigned", "paired", nullptr, true, false, false, 1},
      {"paired, signed by another key", "paired", &forger_, true, true, false, 1},
      {"paired, signed", "paired", &genuine_, true, true, true, 0},
      {"not paired, signed: nothing to check", "stranger", &genuine_, false, true, false, 0},
      {"not paired, unsigned", "stranger", nullptr, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReceivedOffer r = offer(c.systemId, "127.0.0.1", 1);
    // A null signer leaves sig unset, which is what separates "not present" from "present but not
    // valid" in the rows above.
    if (c.signer) r = signedBy(*c.signer, r);
    const auto systems = mergeDiscoveryOffers({r}, pins());
    ASSERT_EQ(systems.size(), 1u);
    EXPECT_EQ(systems[0].paired, c.paired);
    EXPECT_EQ(systems[0].signaturePresent, c.present);
    EXPECT_EQ(systems[0].signatureValid, c.valid);
    EXPECT_EQ(systems[0].unverifiedOffers, c.unverified);
    EXPECT_FALSE(systems[0].duplicateIdConflict);
    EXPECT_EQ(systems[0].endpoints.size(), 1u);  // an unverified wall is still listed
  }
  // Without a lookup nothing is paired.
  EXPECT_FALSE(
      mergeDiscoveryOffers({signedBy(genuine_, offer("paired", "127.0.0.1", 1))}, nullptr)[0].paired);
}

TEST_F(DiscoveryMerge, DuplicatesMergeIntoOneWallWithItsFirstArrival) {
  ReceivedOffer first = offer("a", "127.0.0.1", 10);
  ReceivedOffer again = first;  // the same answer on a second interface
  again.elapsedMs = 20;
  again.interfaceAddress = ip("10.0.0.7");
  again.interfaceNetmask = ip("255.255.255.0");
  // The later name must lose: the wall keeps the text of the offer from 10 ms.
  again.offer.systemName = "Renamed";
  const auto systems = mergeDiscoveryOffers({first, again}, nullptr);
  ASSERT_EQ(systems.size(), 1u);
  EXPECT_EQ(systems[0].systemName, "Lobby");
  ASSERT_EQ(systems[0].endpoints.size(), 1u);
  EXPECT_EQ(systems[0].endpoints[0].firstSeenMs, 10);
  EXPECT_TRUE(systems[0].endpoints[0].routable);
  EXPECT_FALSE(systems[0].duplicateIdConflict);

  // Only two certificates that are both given and differ make a conflict. An offer without one
  // says nothing about the certificate, so "aa" beside "" is no contradiction, in either order.
  const struct {
    std::string first, second;
    bool conflict;
  } certs[] = {{"aa", "bb", true}, {"aa", "", false}, {"", "bb", false}, {"aa", "aa", false}};
  for (const auto& c : certs) {
    ReceivedOffer x = offer("a", "127.0.0.1", 1), y = offer("a", "127.0.0.2", 2);
    x.offer.certSha256 = c.first;
    y.offer.certSha256 = c.second;
    EXPECT_EQ(mergeDiscoveryOffers({x, y}, nullptr)[0].duplicateIdConflict, c.conflict)
        << c.first << "/" << c.second;
  }
}

// One address is one endpoint of a wall however its offers spell it, as it
// is one wall to the pins and the sign-in.
TEST_F(DiscoveryMerge, EverySpellingOfAnAddressIsOneEndpoint) {
  const auto systems = mergeDiscoveryOffers(
      {offer("a", "127.0.0.1", 1), offer("a", "127.1", 2), offer("a", "0x7f.0.0.1", 3), offer("a", "fd00::A:1", 4),
       offer("a", "fd00:0::a:1", 5), offer("a", "Wall.LAN", 6), offer("a", "wall.lan.", 7)},
      nullptr);
  ASSERT_EQ(systems.size(), 1u);
  // A multiset, so that a host listed twice under one spelling would fail the comparison; a set
  // would hide it.
  std::multiset<std::string> hosts;
  for (const auto& e : systems[0].endpoints) hosts.insert(e.host);
  EXPECT_EQ(hosts, (std::multiset<std::string>{"127.0.0.1", "fd00::A:1", "Wall.LAN"}));
}

// A host that answers under ever new ids fills the wall list only up to its
// cap; walls already listed still take offers until the run's cap.
TEST_F(DiscoveryMerge, IntakeKeepsAtMostTheCapsAndCountsTheRest) {
  OfferIntake intake;
  for (std::size_t i = 0; i < kMaxDiscoveryWalls + 10; ++i)
    EXPECT_EQ(intake.take(offer("flood-" + std::to_string(i), "127.0.0.9", 0)), i < kMaxDiscoveryWalls) << i;
  // Two different counts: dropped() goes up with each refused offer, wallsLeftOut() with each
  // refused id. They agree here because the ten refused offers carry ten ids.
  EXPECT_EQ(intake.dropped(), 10);
  EXPECT_EQ(intake.wallsLeftOut(), 10);
  // A wall left out that answers again is still one wall left out.
  EXPECT_FALSE(intake.take(offer("flood-" + std::to_string(kMaxDiscoveryWalls), "127.0.0.8", 0)));
  EXPECT_EQ(intake.dropped(), 11);
  EXPECT_EQ(intake.wallsLeftOut(), 10);
  // A listed wall answering on many addresses: taken until the run is full.
  const std::size_t room = kMaxDiscoveryOffers - intake.offers().size();
  // The hosts repeat after 250 offers, yet each repeat is taken and uses up room: intake counts
  // offers and leaves the merging of equal addresses to mergeDiscoveryOffers.
  for (std::size_t i = 0; i < room; ++i)
    ASSERT_TRUE(intake.take(offer("flood-0", "127.0.1." + std::to_string(i % 250), 0))) << i;
  EXPECT_FALSE(intake.take(offer("flood-0", "127.0.0.1", 0)));
  EXPECT_EQ(intake.offers().size(), kMaxDiscoveryOffers);
  // Ten from the flood, one from the repeated left-out wall and one from flood-0 once the run was
  // full.
  EXPECT_EQ(intake.dropped(), 12);
  EXPECT_EQ(intake.wallsLeftOut(), 10);  // flood-0 is listed

  const auto walls = mergeDiscoveryOffers(intake.offers(), pins());
  EXPECT_EQ(walls.size(), kMaxDiscoveryWalls);
  EXPECT_EQ(walls[0].systemId, "flood-0");
  EXPECT_EQ(walls[0].endpoints.size(), 251u);  // 127.0.0.9 and 250 others
}

// Many walls of one name and site are all flagged; one of its own is not.
TEST_F(DiscoveryMerge, NameConflictsAcrossManyWalls) {
  std::vector<ReceivedOffer> offers;
  for (int i = 0; i < 50; ++i) offers.push_back(offer("w" + std::to_string(i), "127.0.0.1", i));
  // The last wall, w49, becomes the one with a name of its own, so 49 flags are expected to be set
  // and one clear.
  offers.back().offer.systemName = "Atrium";
  const auto walls = mergeDiscoveryOffers(offers, pins());
  ASSERT_EQ(walls.size(), 50u);
  for (const auto& w : walls) EXPECT_EQ(w.duplicateNameConflict, w.systemName == "Lobby") << w.systemId;
}

TEST_F(DiscoveryMerge, TwoWallsWithOneNameAreToldApartByHostAndId) {
  // Shares its host, its name and the start of its id with beta-1 and differs in site. Name and
  // site together have to match for a conflict, so this wall gets no suffix.
  ReceivedOffer other = offer("beta-2", "127.0.0.2", 2);
  other.offer.site = "Annex";
  const auto systems = mergeDiscoveryOffers(
      {offer("alpha-1", "127.0.0.1", 1), offer("beta-1", "127.0.0.2", 2), other}, nullptr);
  ASSERT_EQ(systems.size(), 3u);
  EXPECT_EQ(systems[0].displayName(), "HQ \u00b7 Lobby (wall-alpha-1 \u00b7 alph)");
  // Four characters of the id are enough, although beta-2 also starts with "beta": that wall is
  // shown under another site and needs no telling apart from this one.
  EXPECT_EQ(systems[1].displayName(), "HQ \u00b7 Lobby (wall-beta-1 \u00b7 beta)");
  EXPECT_FALSE(systems[2].duplicateNameConflict);
  EXPECT_EQ(systems[2].displayName(), "Annex \u00b7 Lobby");

  // Ids that begin alike are shown up to where they differ.
  ReceivedOffer first = offer("sys-0001", "127.0.0.1", 1);
  ReceivedOffer second = offer("sys-0002", "127.0.0.2", 2);
  ReceivedOffer third = offer("sys-1000", "127.0.0.3", 3);
  // Without a host name the brackets hold the id alone, so the id has to do all the work.
  first.offer.hostname = second.offer.hostname = third.offer.hostname = "";
  const auto alike = mergeDiscoveryOffers({first, second, third}, nullptr);
  ASSERT_EQ(alike.size(), 3u);
  // sys-0001 and sys-0002 part only at the eighth character, so both are shown whole. sys-1000
  // already differs from them at the fifth, which gives "sys-1" below.
  EXPECT_EQ(alike[0].displayName(), "HQ \u00b7 Lobby (sys-0001)");
  EXPECT_EQ(alike[1].displayName(), "HQ \u00b7 Lobby (sys-0002)");
  EXPECT_EQ(alike[2].displayName(), "HQ \u00b7 Lobby (sys-1)");

  DiscoveredSystem bare;
  EXPECT_EQ(bare.displayName(), "Halvit Deck System");
  bare.hostname = "wallpc";
  EXPECT_EQ(bare.displayName(), "wallpc");
}

// A name or site that shows nothing (blanks, spaces of other kinds,
// characters that draw nothing) names nothing: the wall is shown as one
// without it, by its host name, as `discover` and the window list it.
TEST_F(DiscoveryMerge, ANameThatShowsNothingIsShownAsAMissingOne) {
  struct Case {
    std::string name;
    std::string site;
    std::string hostname;
    std::string shown;
  };
  // The last row keeps its leading blank: a text is replaced only when nothing in it is visible,
  // and is not trimmed otherwise.
  const Case cases[] = {
      {"   ", "", "wallpc", "wallpc"},
      {"\t \u00a0\u3000", "", "wallpc", "wallpc"},
      {"\u200b\ufeff", "", "wallpc", "wallpc"},
      {"   ", "HQ", "wallpc", "HQ \u00b7 wallpc"},
      {"Lobby", " \u2003 ", "wallpc", "Lobby"},
      {" ", " ", "  ", "Halvit Deck System"},
      {" Lobby", "", "wallpc", " Lobby"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the characters that draw nothing, so a failing row can be recognized
    // in the output.
    SCOPED_TRACE(::testing::PrintToString(c.name) + " / " + ::testing::PrintToString(c.site));
    DiscoveredSystem wall;
    wall.systemName = c.name;
    wall.site = c.site;
    wall.hostname = c.hostname;
    EXPECT_EQ(wall.displayName(), c.shown);
  }
}

TEST_F(DiscoveryMerge, VerifiedWallsRankFirstThenReachableAddresses) {
  ReceivedOffer outside = offer("outside", "10.1.2.3", 1);  // not in 127.0.0.0/8
  ReceivedOffer inside = offer("inside", "127.0.0.5", 2);
  ReceivedOffer late = signedBy(genuine_, offer("paired", "10.1.2.4", 30));
  const auto systems = mergeDiscoveryOffers({outside, inside, late}, pins());
  ASSERT_EQ(systems.size(), 3u);
  EXPECT_EQ(systems[0].systemId, "paired");
  EXPECT_FALSE(systems[0].endpoints[0].routable);
  EXPECT_EQ(systems[1].systemId, "inside");
  EXPECT_EQ(systems[2].systemId, "outside");
}

TEST_F(DiscoveryMerge, AddressesRankInSubnetThenLoopbackThenEarliest) {
  const auto at = [&](const std::string& host, std::int64_t ms) {
    ReceivedOffer r = offer("a", host, ms);
    r.interfaceAddress = ip("192.168.1.20");
    r.interfaceNetmask = ip("255.255.255.0");
    return r;
  };
  ReceivedOffer zeroMask = at("10.9.9.9", 7);
  zeroMask.interfaceNetmask = 0;  // no subnet known: every address counts as reachable
  const ReceivedOffer onLoopback = offer("a", "127.0.0.1", 9);  // came in on 127.0.0.1/8
  const auto systems = mergeDiscoveryOffers({at("10.0.0.1", 1), at("192.168.1.30", 5), at("wall.local", 3),
                                             at("127.0.0.9", 8), zeroMask, onLoopback},
                                            nullptr);
  ASSERT_EQ(systems.size(), 1u);
  std::vector<std::string> order;
  for (const auto& e : systems[0].endpoints) order.push_back(e.host);
  EXPECT_EQ(order, (std::vector<std::string>{"127.0.0.1", "wall.local", "192.168.1.30", "10.9.9.9",
                                             "127.0.0.9", "10.0.0.1"}));
  EXPECT_TRUE(systems[0].endpoints[0].loopback);
  EXPECT_FALSE(systems[0].endpoints[1].loopback);  // a name
  EXPECT_FALSE(systems[0].endpoints[4].routable);  // 127.0.0.9 is outside 192.168.1.0/24
}

TEST_F(DiscoveryMerge, AddressBuiltFromPublicUrlOnlyForUnverifiedWalls) {
  ReceivedOffer r = offer("stranger", "127.0.0.1", 1);
  r.offer.publicUrl = "https://wall.example.org/";
  r.offer.scheme = "http";
  EXPECT_EQ(mergeDiscoveryOffers({r}, nullptr)[0].baseUrl(), "https://wall.example.org/");
  r.offer.publicUrl.clear();
  // Without a publicUrl the address is put together from the offer's own scheme, host and port, so
  // the unsigned "http" does count for a wall that has no pin.
  EXPECT_EQ(mergeDiscoveryOffers({r}, nullptr)[0].baseUrl(), "http://127.0.0.1:8443");
  r.offer.systemId = "paired";
  r.offer.publicUrl = "https://wall.example.org/";
  // The same publicUrl and "http" scheme as before, now under a pinned id and signed. Neither is
  // covered by the signature, so baseUrl() uses the signed host and port with https instead.
  const auto verified = mergeDiscoveryOffers({signedBy(genuine_, r)}, pins());
  EXPECT_EQ(verified[0].publicUrl, "https://wall.example.org/");  // kept to show, never used
  EXPECT_EQ(verified[0].baseUrl(), "https://127.0.0.1:8443");
  // With no endpoint and no publicUrl there is nothing to build from, and the answer is empty
  // rather than a bare scheme.
  EXPECT_EQ(DiscoveredSystem{}.baseUrl(), "");
}

}  // namespace
}  // namespace halvit
