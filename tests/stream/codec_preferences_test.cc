/*
 * Checks how a list of codec names becomes a preference order. orderVideoCodecs returns indices
 * into the list it was given, together with the requested name and the available and locked flags,
 * and the tests compare these with fixed expectations. The last test instead takes the library's
 * own list of encodable codecs and checks that it has no repeats or auxiliary entries.
 */
#include "stream/codec_preferences.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/webrtc_transport.h"

namespace halvit {
namespace {

// The sender capabilities as this library lists them (two H264 profiles).
const std::vector<std::string> kCaps = {"VP8", "rtx", "VP9", "rtx", "H264", "rtx",
                                        "H264", "AV1", "red", "ulpfec", "flexfec-03"};

// Valid only for an order made from kCaps, since the indices are looked up there.
std::vector<std::string> namesInOrder(const CodecOrder& order) {
  std::vector<std::string> out;
  for (auto i : order.indices) out.push_back(kCaps[i]);
  return out;
}

TEST(CodecPreferences, OrderTable) {
  struct Case {
    std::string codec;
    bool locked;
    std::string requested;
    bool available;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"", false, "VP9", true,
       {"VP9", "AV1", "H264", "H264", "VP8", "rtx", "rtx", "rtx", "red", "ulpfec", "flexfec-03"}},
      {"auto", false, "VP9", true,
       {"VP9", "AV1", "H264", "H264", "VP8", "rtx", "rtx", "rtx", "red", "ulpfec", "flexfec-03"}},
      {"h264", false, "H264", true,
       {"H264", "H264", "VP9", "AV1", "VP8", "rtx", "rtx", "rtx", "red", "ulpfec", "flexfec-03"}},
      {"AV1", true, "AV1", true, {"AV1", "rtx", "rtx", "rtx", "red", "ulpfec", "flexfec-03"}},
      {"h264", true, "H264", true,
       {"H264", "H264", "rtx", "rtx", "rtx", "red", "ulpfec", "flexfec-03"}},
      {"H265", false, "H265", false,
       {"VP9", "AV1", "H264", "H264", "VP8", "rtx", "rtx", "rtx", "red", "ulpfec", "flexfec-03"}},
      {"H265", true, "H265", false,
       {"VP9", "AV1", "H264", "H264", "VP8", "rtx", "rtx", "rtx", "red", "ulpfec", "flexfec-03"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + (c.locked ? " locked" : ""));
    const CodecOrder order = orderVideoCodecs(kCaps, c.codec, c.locked);
    EXPECT_EQ(order.requested, c.requested);
    EXPECT_EQ(order.available, c.available);
    // A lock on a codec the list lacks is dropped: H265 locked gives the same full order as
    // unlocked, while AV1 locked leaves out the other video codecs but keeps the auxiliary
    // entries.
    EXPECT_EQ(order.locked, c.locked && c.available);
    EXPECT_EQ(namesInOrder(order), c.order);
  }
}

TEST(CodecPreferences, EveryCapabilityAtMostOnceAndOthersKept) {
  std::vector<std::string> caps = {"rtx", "VP8", "FOO", "VP9", "VP9"};
  const CodecOrder order = orderVideoCodecs(caps, "vp9", false);
  ASSERT_EQ(order.indices.size(), caps.size());
  // Both VP9 entries (3, 4) lead in list order, then VP8 (1), the auxiliary rtx (0) and last the
  // unknown FOO (2).
  EXPECT_EQ(order.indices, (std::vector<std::size_t>{3, 4, 1, 0, 2}));
}

TEST(CodecPreferences, EncodableCodecsEachOnceWithoutAuxiliaryEntries) {
  const std::vector<std::string> names = listEncodableCodecs();
  // Only these three must be present; other names need only be unique and not auxiliary.
  for (const char* software : {"VP8", "VP9", "AV1"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), software), 1) << software;
  }
  for (const auto& name : names) {
    EXPECT_FALSE(isAuxiliaryCodec(name)) << name;
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
  }
}

}  // namespace
}  // namespace halvit
