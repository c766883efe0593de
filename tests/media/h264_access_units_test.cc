// H.264 parameter sets, NAL splitting and access-unit building on byte tables.
#include "media/h264_access_units.h"

#include <gtest/gtest.h>

namespace halvit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The low five bits of a unit's first byte are its NAL type: 0x67 & 0x1F = 7 marks an SPS, 0x68 &
// 0x1F = 8 a PPS.
const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC};
const Bytes kPps = {0x68, 0xEE, 0x3C, 0x80};

// Builds an avcC record: six header bytes, then the SPS list, a PPS count and the PPS list. The
// prefix size is stored less one in two bits, so it must be 0 to 3; the SPS count has five bits.
// With kSps and kPps the record is 6 + 2 + 5 + 1 + 2 + 4 = 20 bytes.
Bytes avcC(int lengthSizeMinusOne, const std::vector<Bytes>& sps, const std::vector<Bytes>& pps,
           bool withPpsCount = true) {
  Bytes out = {1, 0x64, 0x00, 0x1F, static_cast<std::uint8_t>(0xFC | lengthSizeMinusOne),
               static_cast<std::uint8_t>(0xE0 | sps.size())};
  for (const auto& s : sps) {
    out.push_back(static_cast<std::uint8_t>(s.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  // Ends the record right after the SPS list, without even a zero PPS count; pps is then ignored.
  if (!withPpsCount) return out;
  out.push_back(static_cast<std::uint8_t>(pps.size()));
  for (const auto& p : pps) {
    out.push_back(static_cast<std::uint8_t>(p.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Puts a four-byte start code before each unit, so outputs compared with this must use the long
// code too. Nothing is escaped: a unit holding 0, 0, 1 would read as two.
Bytes annexB(const std::vector<Bytes>& units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

Bytes lengthPrefixed(const std::vector<Bytes>& units, int n = 4) {
  Bytes out;
  for (const auto& u : units) {
    // Big-endian length in n bytes: a 2-byte unit with n = 2 gets 00 02. A size too large for n
    // bytes loses its high bits.
    for (int k = n - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(u.size() >> (8 * k)));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(H264SequenceHeader, AvcRecordGivesAnnexBSetsAndLengthSize) {
  const H264ParameterSets sets = parseH264SequenceHeader(avcC(1, {kSps}, {kPps}));
  EXPECT_EQ(sets.nalLengthSize, 2);
  EXPECT_EQ(sets.firstSps, kSps);
  EXPECT_EQ(sets.annexB, annexB({kSps, kPps}));
}

TEST(H264SequenceHeader, SpsListEndingTheRecordHasNoPps) {
  const H264ParameterSets sets = parseH264SequenceHeader(avcC(3, {kSps}, {}, false));
  EXPECT_EQ(sets.annexB, annexB({kSps}));
  EXPECT_EQ(sets.firstSps, kSps);
}

TEST(H264SequenceHeader, BrokenRecordsGiveNothing) {
  Bytes truncated = avcC(3, {kSps}, {kPps});
  // The PPS still claims 4 bytes with 3 left. The intact SPS before it must be discarded as well.
  truncated.pop_back();
  Bytes zeroLength = avcC(3, {kSps}, {kPps});
  // Bytes 6 and 7, just past the header, are the first SPS's length.
  zeroLength[6] = 0;
  zeroLength[7] = 0;
  for (const Bytes& record : {truncated, zeroLength}) {
    const H264ParameterSets sets = parseH264SequenceHeader(record);
    EXPECT_TRUE(sets.annexB.empty());
    EXPECT_TRUE(sets.firstSps.empty());
    EXPECT_EQ(sets.nalLengthSize, 4);
  }
}

TEST(H264SequenceHeader, AnnexBHeaderKeepsOnlyParameterSets) {
  const Bytes sei = {0x06, 0x05, 0x01};
  const H264ParameterSets sets = parseH264SequenceHeader(annexB({sei, kSps, kPps}));
  EXPECT_EQ(sets.annexB, annexB({kSps, kPps}));
  EXPECT_EQ(sets.firstSps, kSps);
  EXPECT_EQ(sets.nalLengthSize, 4);
}

TEST(H264Split, AnnexBWithShortAndLongStartCodes) {
  struct Unit {
    size_t offset, size;
    int type;
  };
  // Offsets point past the start code, at the NAL header. In the first case the code at 1 to 3
  // puts the unit at 4; it ends at 7, where the next code's extra zero begins, so its size is 3.
  // The code that ends the data opens no unit.
  struct Case {
    const char* name;
    Bytes data;
    std::vector<Unit> units;
  } cases[] = {
      {"bytes before the first code, 3- and 4-byte codes, a code at the end",
       {0xAA, 0, 0, 1, 0x65, 1, 2, 0, 0, 0, 1, 0x41, 9, 0, 0, 1},
       {{4, 3, 5}, {11, 2, 1}}},
      {"no start code", {1, 2, 3}, {}},
      {"extra leading zeros, a 1 after one zero inside, a unit cut off at the end",
       {0, 0, 0, 0, 1, 0x67, 0, 1, 5, 0, 0, 0, 1, 0x68},
       {{5, 4, 7}, {13, 1, 8}}},
  };
  for (const Case& c : cases) {
    const auto units = splitAnnexB(c.data.data(), c.data.size());
    // Must stop the test on a mismatch, as the loop indexes both lists by the same i.
    ASSERT_EQ(units.size(), c.units.size()) << c.name;
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(units[i].offset, c.units[i].offset) << c.name << " unit " << i;
      EXPECT_EQ(units[i].size, c.units[i].size) << c.name << " unit " << i;
      EXPECT_EQ(units[i].type, c.units[i].type) << c.name << " unit " << i;
    }
  }
}

TEST(H264Split, LengthPrefixedRefusesWhatIsNotNalUnits) {
  struct Case {
    const char* what;
    Bytes data;
    int n;
  };
  // One bad unit refuses the whole sample: in "prefix cut" the first unit is valid, but the two
  // bytes left cannot hold a four-byte length.
  const Case cases[] = {
      {"zero length", {0, 0, 0, 0}, 4},
      {"past the end", {0, 0, 0, 9, 0x65}, 4},
      {"forbidden bit", {0, 0, 0, 1, 0xE5}, 4},
      {"type 0", {0, 0, 0, 1, 0x00}, 4},
      {"type 24", {0, 0, 0, 1, 0x18}, 4},
      {"prefix cut", {0, 0, 0, 1, 0x65, 0, 0}, 4},
      {"no size", {0x65}, 0},
      {"empty", {}, 4},
  };
  std::vector<NalUnitRef> out;
  for (const auto& c : cases) {
    EXPECT_FALSE(splitLengthPrefixed(c.data.data(), c.data.size(), c.n, out)) << c.what;
  }
  const Bytes two = lengthPrefixed({{0x65, 1}, {0x41}}, 2);
  // out is reused after the refusals, so exactly two units also shows that nothing from them
  // remains. The bytes are 00 02 65 01 00 01 41, which puts the second unit at 6.
  ASSERT_TRUE(splitLengthPrefixed(two.data(), two.size(), 2, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].offset, 6u);
  EXPECT_EQ(out[1].type, 1);
}

TEST(H264Framing, KeyframeWithoutSpsGetsTheParameterSets) {
  H264Framing framing;
  framing.parameterSets = annexB({kSps, kPps});
  const Bytes aud = {0x09, 0xF0};
  const Bytes filler = {0x0C, 0xFF, 0xFF};
  const Bytes idr = {0x65, 0x88, 0x84};
  const Bytes sample = lengthPrefixed({aud, idr, filler});
  Bytes out;
  bool key = false;
  Bytes sps;
  ASSERT_TRUE(framing.buildAccessUnit(sample.data(), sample.size(), out, key, &sps));
  EXPECT_TRUE(key);
  EXPECT_EQ(framing.mode, 2);
  EXPECT_EQ(out, annexB({kSps, kPps, idr}));  // delimiter and filler dropped
  // Only an SPS carried by the sample itself is reported, not the one inserted from parameterSets.
  EXPECT_TRUE(sps.empty());

  // A keyframe with its own SPS is sent as it is; its SPS is reported once.
  const Bytes own = lengthPrefixed({kSps, kPps, idr});
  ASSERT_TRUE(framing.buildAccessUnit(own.data(), own.size(), out, key, &sps));
  EXPECT_EQ(out, annexB({kSps, kPps, idr}));
  EXPECT_EQ(sps, kSps);

  const Bytes delta = lengthPrefixed({{0x41, 0x9A}});
  // key is still true from the keyframe, so the call has to clear it. The SPS output may be left
  // out.
  ASSERT_TRUE(framing.buildAccessUnit(delta.data(), delta.size(), out, key));
  EXPECT_FALSE(key);
  EXPECT_EQ(out, annexB({{0x41, 0x9A}}));
}

TEST(H264Framing, FirstSampleDecidesTheFraming) {
  // Annex B first: later samples are split as Annex B too.
  H264Framing annexBFraming;
  // Read as length-prefixed, this would be a 1-byte unit 0x65 and then two stray bytes, too few
  // for another prefix, so only Annex B fits.
  const Bytes first = annexB({{0x65, 1, 2}});
  Bytes out;
  bool key = false;
  ASSERT_TRUE(annexBFraming.buildAccessUnit(first.data(), first.size(), out, key));
  EXPECT_EQ(annexBFraming.mode, 1);
  EXPECT_TRUE(key);

  // Length-prefixed first: a later sample that is not fails.
  H264Framing prefixed;
  const Bytes one = lengthPrefixed({{0x41, 1}});
  ASSERT_TRUE(prefixed.buildAccessUnit(one.data(), one.size(), out, key));
  EXPECT_EQ(prefixed.mode, 2);
  const Bytes bad = {0, 0, 0, 9, 0x41};
  EXPECT_FALSE(prefixed.buildAccessUnit(bad.data(), bad.size(), out, key));

  // Neither: the call fails and the framing is still undecided.
  H264Framing undecided;
  // No start code, and too short for a four-byte length.
  const Bytes junk = {0xFF, 0xFF};
  EXPECT_FALSE(undecided.buildAccessUnit(junk.data(), junk.size(), out, key));
  EXPECT_EQ(undecided.mode, 0);
}

TEST(H264Names, ProfilesAndLevels) {
  struct Case {
    int idc;
    int constraints;
    const char* name;
  };
  // The constraint byte holds set0 in its top bit, so 0x40 is set1, 0x08 set4 and 0x04 set5. High
  // needs set4 and set5 together to be Constrained High; set5 alone changes nothing. 44 takes the
  // numeric fallback.
  const Case profiles[] = {
      {66, 0x40, "Constrained Baseline"}, {66, 0x00, "Baseline"}, {77, 0, "Main"},
      {88, 0, "Extended"},                {100, 0x0C, "Constrained High"},
      {100, 0x08, "Progressive High"},    {100, 0x04, "High"},  {110, 0, "High 10"},
      {122, 0, "High 4:2:2"},             {244, 0, "High 4:4:4"}, {44, 0, "profile 44"},
  };
  for (const auto& c : profiles) EXPECT_EQ(h264ProfileName(c.idc, c.constraints), c.name);
  // Level 0 gives an empty name and 9 stands for 1b; the others are ten times the level, and 40
  // keeps its ".0".
  EXPECT_EQ(h264LevelName(0), "");
  EXPECT_EQ(h264LevelName(9), "1b");
  EXPECT_EQ(h264LevelName(31), "3.1");
  EXPECT_EQ(h264LevelName(40), "4.0");
  EXPECT_EQ(h264LevelName(52), "5.2");
}

}  // namespace
}  // namespace halvit
