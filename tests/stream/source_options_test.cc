/*
 * Checks the values that a source's options and a transport's configuration start with, and how
 * the two are brought together. completeTransportConfig takes a configuration the owner has partly
 * filled, a source and a stream id, and writes the source's part into it; a table of cases runs it
 * over the source kinds and over files sent with and without passthrough. The codec choice behind
 * passthrough is also tested alone through passthroughCodecFor. Nothing here opens a device, a
 * file or a connection.
 */
#include "stream/source_options.h"

#include <gtest/gtest.h>

#include <climits>

namespace halvit {
namespace {

TEST(SourceOptionsTest, DefaultsDescribeDisplayZeroAtThirtyFps) {
  const SourceOptions o;
  EXPECT_EQ(o.kind, kSourceDisplay);
  EXPECT_EQ(o.displayIndex, 0);
  EXPECT_EQ(o.hwnd, 0u);
  EXPECT_EQ(o.fps, 30);
  EXPECT_TRUE(o.cursor);
  EXPECT_TRUE(o.audio);
  EXPECT_EQ(o.maxBitrateKbps, 0);
  EXPECT_EQ(o.maxFps, 0);
  EXPECT_EQ(o.region.w, 0);
  EXPECT_EQ(o.region.h, 0);
  EXPECT_EQ(o.syntheticWidth, 1920);
  EXPECT_EQ(o.syntheticHeight, 1080);
  // The device mode starts all zero, not at the capture layer's usual 30 fps.
  EXPECT_EQ(o.deviceMode.fps, 0);
  EXPECT_EQ(o.deviceMode.width, 0);
  EXPECT_FALSE(o.passthrough);
  EXPECT_FALSE(o.linkFallback);
}

TEST(TransportConfigTest, DefaultsPointAtLocalPlainEndpointWithOneStunServer) {
  const TransportConfig c;
  EXPECT_EQ(c.signalHost, "127.0.0.1");
  EXPECT_EQ(c.signalPort, 8080);
  EXPECT_EQ(c.signalPath, "/signal");
  EXPECT_FALSE(c.useTls);
  EXPECT_TRUE(c.token.empty());
  EXPECT_EQ(c.sourceType, "screen");
  EXPECT_FALSE(c.codecLocked);
  EXPECT_TRUE(c.iceServers.empty());
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(c.defaultIceServerUrl.rfind("stun:", 0), 0u);
  // The suffix is six characters long; substr would throw for a URL shorter than that.
  EXPECT_EQ(c.defaultIceServerUrl.substr(c.defaultIceServerUrl.size() - 6), ":19302");
}

TEST(TransportConfigTest, CopyAssignmentKeepsIceServers) {
  TransportConfig a;
  a.iceServers.push_back({"turn:10.0.0.1:3478", "u", "p"});
  a.token = "t";
  TransportConfig b;
  b = a;
  ASSERT_EQ(b.iceServers.size(), 1u);
  EXPECT_EQ(b.iceServers[0].username, "u");
  // b was copied before this move and is checked first; a is not read again afterwards.
  TransportConfig moved(std::move(a));
  EXPECT_EQ(moved.iceServers[0].credential, "p");
}

// The table fills these fields by position, so a new or moved field means changing each row.
// Inputs come first, then the expected results.
struct CompletionCase {
  const char* name;
  // 0 gives "screen", 1 "window" and 2 "camera". 3 is the synthetic source and gives "screen", as
  // does the unknown 9.
  int kind;
  const char* file;
  bool passthrough;
  const char* codec;
  int fileKbps;
  bool linkFallback;
  // expected
  const char* sourceType;
  bool expectPassthrough;
  // In capitals when a passthrough file sets it: exactly "av1" gives "AV1", and the other
  // spellings in the table, "AV1" and "av1 " included, give "H264". Otherwise the owner's codec
  // stays.
  const char* expectCodec;
  bool expectLocked;
  // Kilobits times 1000, so 8000 becomes 8000000. A rate of 0 or -5 gives 0, INT_MAX is held at
  // INT_MAX instead of overflowing, and without a passthrough file 500 also ends as 0.
  int expectBps;
  // The source's own setting, except that a passthrough file turns it off.
  bool expectLinkFallback;
};

class CompletionTest : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(CompletionTest, SessionCompletesTheConfiguration) {
  const auto& c = GetParam();
  SourceOptions o;
  o.kind = c.kind;
  o.file = c.file;
  o.passthrough = c.passthrough;
  o.codec = c.codec;
  o.fileKbps = c.fileKbps;
  o.linkFallback = c.linkFallback;
  o.label = "Slides";
  TransportConfig t;
  t.codec = "owner-codec";  // what the owner chose stays unless a passthrough file overrides it
  t.linkFallback = true;    // always overwritten
  completeTransportConfig(t, o, "stream-7");
  EXPECT_EQ(t.streamId, "stream-7");
  EXPECT_EQ(t.streamLabel, "Slides");
  EXPECT_EQ(t.sourceType, c.sourceType);
  EXPECT_EQ(t.passthrough, c.expectPassthrough);
  EXPECT_EQ(t.codec, c.expectCodec);
  EXPECT_EQ(t.codecLocked, c.expectLocked);
  EXPECT_EQ(t.passthroughBitrateBps, c.expectBps);
  EXPECT_EQ(t.linkFallback, c.expectLinkFallback);
}

// The closing lambda makes each row's name part of the test name, so names must be unique and hold
// just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionTest,
    ::testing::Values(
        CompletionCase{"display", 0, "", false, "", 0, true, "screen", false, "owner-codec", false, 0, true},
        CompletionCase{"window", 1, "", false, "", 0, false, "window", false, "owner-codec", false, 0, false},
        CompletionCase{"device", 2, "", false, "", 0, false, "camera", false, "owner-codec", false, 0, false},
        CompletionCase{"unknownKind", 9, "", false, "", 0, false, "screen", false, "owner-codec", false, 0, false},
        CompletionCase{"syntheticWithPassthroughNoFile", 3, "", true, "av1", 500, true, "screen", false, "owner-codec", false, 0, true},
        CompletionCase{"av1File", 3, "/v/a.mp4", true, "av1", 8000, false, "screen", true, "AV1", true, 8000000, false},
        CompletionCase{"upperCaseAv1CountsAsH264", 3, "/v/a.mp4", true, "AV1", 0, false, "screen", true, "H264", true, 0, false},
        CompletionCase{"av1WithSpace", 3, "/v/a.mp4", true, "av1 ", -5, false, "screen", true, "H264", true, 0, false},
        CompletionCase{"passthroughDropsLinkFallback", 3, "/v/a.mp4", true, "h264", 100, true, "screen", true, "H264", true, 100000, false},
        CompletionCase{"hugeRateClamped", 3, "/v/a.mp4", true, "h264", INT_MAX, false, "screen", true, "H264", true, INT_MAX, false},
        CompletionCase{"liveFileKeepsFallback", 3, "/v/a.mp4", false, "h264", 100, true, "screen", false, "owner-codec", false, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SourceOptionsTest, PassthroughCodecOnlyForPassthroughFiles) {
  SourceOptions o;
  o.kind = kSourceSynthetic;
  o.passthrough = true;
  o.codec = "av1";
  // Passthrough and a codec are set, but without a file there is nothing to pass through and the
  // result is empty.
  EXPECT_EQ(passthroughCodecFor(o), "");
  o.file = "/v/a.mp4";
  EXPECT_EQ(passthroughCodecFor(o), "av1");
  o.codec = "vp9";
  // A codec other than "av1" falls back to "h264". The result is in lower case here, while the
  // completed configuration carries capitals.
  EXPECT_EQ(passthroughCodecFor(o), "h264");
}

}  // namespace
}  // namespace halvit
