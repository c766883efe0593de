// Output repairs of the hardware path: AV1 IVF framing, AV1 and H.264
// keyframes without their sequence header.
#include "encode/mf_bitstream_fixups.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace halvit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// AV1 units (OBUs) in short form: a header byte with its size flag set, then the payload length.
// The delimiter is empty, the sequence header has 3 payload bytes and the frame 2.
const Bytes kTd = {0x12, 0x00};
const Bytes kSeq = {0x0A, 0x03, 0xAA, 0xBB, 0xCC};
const Bytes kFrame = {0x32, 0x02, 0x10, 0x20};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes ivfFileHeader() {
  Bytes h = {'D', 'K', 'I', 'F', 0, 0, 32, 0, 'A', 'V', '0', '1'};
  h.resize(32, 0);
  return h;
}

// An IVF frame header takes 12 bytes: a 4-byte little-endian length and an 8-byte timestamp, here
// 7. Just the lowest length byte is filled in, so the payload must stay under 256 bytes.
Bytes ivfFrame(const Bytes& payload) {
  Bytes h = {static_cast<std::uint8_t>(payload.size()), 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
  return cat({h, payload});
}

testing::LogCapture& logs() {
  static testing::LogCapture capture("encode-mf-fixups");
  return capture;
}

// An empty typeBlob stands for an output type without a configuration record. The state is passed
// by reference because the cached header and the warnings already given carry over from call to
// call.
Bytes fix(const Bytes& in, bool key, Av1OutputState& state, Bytes typeBlob = {}) {
  return fixAv1Output(in.data(), in.size(), key, state, [typeBlob] { return typeBlob; });
}

TEST(Av1OutputFix, IvfFramingIsStrippedAndReportedOnce) {
  logs();
  Av1OutputState state;
  const Bytes key = cat({kTd, kSeq, kFrame});
  EXPECT_EQ(fix(cat({ivfFileHeader(), ivfFrame(key)}), true, state), key);
  // This second wrapped unit has no file header, so the frame header alone must be recognised. It
  // also shows that the report is not repeated.
  EXPECT_EQ(fix(ivfFrame(cat({kTd, kFrame})), false, state), cat({kTd, kFrame}));
  // A frame header whose length does not fit is data, not framing.
  const Bytes odd = cat({Bytes{9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kFrame});
  // The header claims 9 bytes but only the 4 of kFrame follow, so the unit must come back byte for
  // byte.
  EXPECT_EQ(fix(odd, false, state), odd);
  EXPECT_EQ(logs().count("AV1 VA-API encoder wraps its output in IVF - stripping the framing"), 1);
}

TEST(Av1OutputFix, KeyframesGetTheCachedSequenceHeader) {
  struct Case {
    const char* what;
    Bytes keyframe;
    Bytes typeBlob;
    Bytes expected;
  };
  // Four record bytes stand before the header. The expected output holds kSeq without them, so the
  // record must not be copied in whole.
  const Bytes record = cat({Bytes{0x81, 0x00, 0x0C, 0x00}, kSeq});
  const Case cases[] = {
      {"after a leading delimiter", cat({kTd, kFrame}), {}, cat({kTd, kSeq, kFrame})},
      {"first without a delimiter", kFrame, {}, cat({kSeq, kFrame})},
  };
  for (const Case& c : cases) {
    Av1OutputState state;
    // The header of an earlier keyframe is cached and that keyframe left alone.
    EXPECT_EQ(fix(cat({kTd, kSeq, kFrame}), true, state), cat({kTd, kSeq, kFrame})) << c.what;
    EXPECT_EQ(fix(c.keyframe, true, state), c.expected) << c.what;
    // Delta frames never carry it.
    EXPECT_EQ(fix(cat({kTd, kFrame}), false, state), cat({kTd, kFrame})) << c.what;
  }
  // No cached header: the output type's configuration record supplies it.
  Av1OutputState fromType;
  EXPECT_EQ(fix(cat({kTd, kFrame}), true, fromType, record), cat({kTd, kSeq, kFrame}));
}

TEST(Av1OutputFix, NoHeaderAnywhereIsSentAsItIsAndWarnedOnce) {
  logs();
  Av1OutputState state;
  EXPECT_EQ(fix(cat({kTd, kFrame}), true, state), cat({kTd, kFrame}));
  // The same state is used again, which is what keeps the warning to one line for two keyframes.
  EXPECT_EQ(fix(cat({kTd, kFrame}), true, state), cat({kTd, kFrame}));
  EXPECT_EQ(logs().count("AV1 VA-API encoder keyframe has no sequence header and none is available to "
                         "insert - a late-joining wall may not decode"),
            1);
}

TEST(H264KeyframeFix, SequenceHeaderOnlyWhereTheUnitLacksIt) {
  const Bytes header = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
  const Bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
  struct Case {
    const char* what;
    Bytes unit;
    Bytes expected;
  };
  // The H.264 header goes in front of the delimiter, unlike the AV1 one, which goes after it. A
  // delimiter alone must not count as a header, and one followed by an SPS must not lead to a
  // second copy.
  const Case cases[] = {
      {"already starts with SPS and PPS", cat({header, idr}), cat({header, idr})},
      {"starts with the IDR slice", idr, cat({header, idr})},
      {"delimiter then slice", cat({aud, idr}), cat({header, aud, idr})},
      {"delimiter then SPS", cat({aud, header, idr}), cat({aud, header, idr})},
  };
  for (const Case& c : cases)
    EXPECT_EQ(h264KeyframeWithSequenceHeader(c.unit.data(), c.unit.size(), header), c.expected)
        << c.what;
}

}  // namespace
}  // namespace halvit
