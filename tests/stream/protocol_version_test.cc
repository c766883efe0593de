/*
 * Checks how protocol version ranges are printed and compared. One table gives a wall range
 * straight to checkProtocolCompatibility, against a client range fixed at 1 to 2. The other gives
 * a raw version and minimum to checkSourceProtocol, which has to turn them into a usable range
 * first. Each table row runs as its own test of verdict, reason code and message.
 */
#include "stream/protocol_version.h"

#include <gtest/gtest.h>

namespace halvit {
namespace {

TEST(ProtocolVersionTest, FormatsRanges) {
  EXPECT_EQ(formatProtocolRange({1, 2}), "v1-v2");
  EXPECT_EQ(formatProtocolRange({2, 2}), "v2");
  // The formatter prints bounds as given, even negative ones; it does no clamping.
  EXPECT_EQ(formatProtocolRange({-1, 3}), "v-1-v3");
}

struct RangeCase {
  ProtocolRange wall;
  bool compatible;
  const char* reason;
  const char* message;
};

class RangeCheckTest : public ::testing::TestWithParam<RangeCase> {};

// Ranges are compatible when they share a version: {2, 3} meets {1, 2} at 2, while {0, 0} ends
// below 1 and {3, 3} starts above 2.
TEST_P(RangeCheckTest, AgainstClientOneToTwo) {
  const auto& c = GetParam();
  const auto r = checkProtocolCompatibility(c.wall, {1, 2}, "Halvit Deck System", "source client");
  EXPECT_EQ(r.compatible, c.compatible);
  EXPECT_EQ(r.reason, c.reason);
  EXPECT_EQ(r.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeCheckTest,
    ::testing::Values(
        RangeCase{{1, 1}, true, "", ""}, RangeCase{{2, 3}, true, "", ""},
        RangeCase{{0, 0}, false, "protocol_too_old",
                  "This Halvit Deck System is too old for this source client (protocol v0 vs "
                  "v1-v2). Update the Halvit Deck System."},
        RangeCase{{3, 3}, false, "protocol_too_new",
                  "This Halvit Deck System is newer than this source client (protocol v3 vs "
                  "v1-v2). Update the source client."}));

struct SourceCase {
  int version;
  int minVersion;
  bool compatible;
  const char* reason;
  const char* detail;  // the "(protocol ...)" part, or empty
};

class SourceProtocolTest : public ::testing::TestWithParam<SourceCase> {};

// A minimum of 0 gives way to the version, so {5, 0} prints as v5, and a minimum above the version
// does not fail: {2, 5} is compatible.
TEST_P(SourceProtocolTest, ClampsThenChecks) {
  const auto& c = GetParam();
  const auto r = checkSourceProtocol(c.version, c.minVersion);
  EXPECT_EQ(r.compatible, c.compatible);
  EXPECT_EQ(r.reason, c.reason);
  if (*c.detail)
    EXPECT_NE(r.message.find(c.detail), std::string::npos) << r.message;
  else
    EXPECT_EQ(r.message, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SourceProtocolTest,
                         ::testing::Values(SourceCase{0, 0, true, "", ""},
                                           SourceCase{2, 5, true, "", ""},
                                           SourceCase{-4, 9, true, "", ""},
                                           SourceCase{3, 3, false, "protocol_too_new",
                                                      " (protocol v3 vs v1-v2). Update the source client."},
                                           SourceCase{4, 3, false, "protocol_too_new",
                                                      " (protocol v3-v4 vs v1-v2)."},
                                           SourceCase{5, 0, false, "protocol_too_new",
                                                      " (protocol v5 vs v1-v2)."}));

}  // namespace
}  // namespace halvit
