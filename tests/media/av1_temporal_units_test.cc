// AV1 sequence headers, the key test and temporal units on built bitstreams.
#include "media/av1_temporal_units.h"

#include <gtest/gtest.h>

#include "encode/av1_obu.h"

namespace halvit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Small AV1 streams are put together bit by bit and handed to the parsers and the unit builder.
// BitWriter packs the fields of a sequence header, obu puts a header byte and a size in front of a
// payload, and join strings OBUs into a temporal unit. The tests go from reading headers, through
// the key and hidden-frame checks, to the store that puts headers in front of key units. That
// store remembers a header between calls, so the order of calls within those tests matters.
class BitWriter {
 public:
  // Writes the lowest bits of value, highest first: put(5, 3) on an empty writer gives the bits
  // 101 and the byte 0xA0.
  void put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      // A zero byte is added when the last one is full, so the unused bits at the end stay zero.
      if (count_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
      ++count_;
    }
  }
  Bytes bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  int count_ = 0;
};

// The tests fill this by position, as in {0, 5, true}, so changing the order of the fields changes
// what they mean.
struct Header {
  int profile = 0;
  int level = 8;
  bool highBitdepth = false;
  bool twelveBit = false;
  bool mono = false;
  bool reduced = false;
  int width = 1920;
  int height = 1080;
};

// A sequence_header_obu payload as an encoder writes it.
Bytes sequenceHeaderPayload(const Header& h) {
  BitWriter w;
  w.put(h.profile, 3);
  // A reduced header is allowed only for still pictures, so both bits are set together.
  w.put(h.reduced ? 1 : 0, 1);  // still_picture
  w.put(h.reduced ? 1 : 0, 1);
  if (h.reduced) {
    // The reduced form has the level alone, with no timing, operating point or tier fields around
    // it.
    w.put(h.level, 5);
  } else {
    w.put(0, 1);  // timing_info_present_flag
    w.put(0, 1);  // initial_display_delay_present_flag
    w.put(0, 5);  // operating_points_cnt_minus_1
    w.put(0, 12);
    w.put(h.level, 5);
    // The tier bit exists only for levels above 7. It is written as 1 so that a parser that skips
    // it is caught: level 8 must give tier 1, level 5 tier 0.
    if (h.level > 7) w.put(1, 1);  // seq_tier
  }
  // These two fields hold a bit count minus one, so 15 announces the 16-bit width and height
  // below. Those are stored minus one too: 1920 is written as 1919.
  w.put(15, 4);
  w.put(15, 4);
  w.put(h.width - 1, 16);
  w.put(h.height - 1, 16);
  if (!h.reduced) w.put(0, 1);  // frame_id_numbers_present_flag
  // The tests do not check these flags themselves, but they must be present, or the bit depth and
  // colour fields after them would be read from the wrong place.
  w.put(0b011, 3);
  if (!h.reduced) {
    w.put(0b1111, 4);
    w.put(1, 1);  // enable_order_hint
    w.put(0b11, 2);
    w.put(1, 1);  // seq_choose_screen_content_tools
    w.put(1, 1);  // seq_choose_integer_mv
    w.put(6, 3);
  }
  w.put(0b011, 3);
  w.put(h.highBitdepth ? 1 : 0, 1);
  // Only profile 2 can choose between 10 and 12 bits, so the extra bit is written for it alone.
  if (h.profile == 2 && h.highBitdepth) w.put(h.twelveBit ? 1 : 0, 1);
  // Profile 1 has no monochrome bit, and a reader that expected one would be off by a bit from
  // here on.
  if (h.profile != 1) w.put(h.mono ? 1 : 0, 1);
  w.put(0, 1);  // color_description_present_flag
  w.put(0, 1);  // color_range
  if (!h.mono) {
    // Only 12-bit profile 2 writes its subsampling out. Profile 0 is 4:2:0 by definition and goes
    // straight to the chroma position, which exists only for 4:2:0.
    if (h.profile == 2 && h.twelveBit) {
      w.put(0b11, 2);  // subsampling_x, subsampling_y
      w.put(0, 2);
    } else if (h.profile == 0) {
      w.put(2, 2);  // chroma_sample_position
    }
    w.put(0, 1);  // separate_uv_delta_q
  }
  w.put(1, 1);  // trailing bit
  return w.bytes();
}

// The type sits above three low bits and 0x02 says that a size follows: type 6 with two payload
// bytes starts 0x32 0x02, or just 0x30 without a size. An OBU without a size runs to the end of
// the data, so it must be the last one.
Bytes obu(int type, const Bytes& payload, bool sizeField = true) {
  Bytes out = {static_cast<std::uint8_t>((type << 3) | (sizeField ? 0x02 : 0))};
  if (sizeField) appendLeb128(payload.size(), out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kTemporalDelimiter = obu(2, {});
// The first payload byte starts with show_existing_frame (1 bit), frame_type (2 bits) and
// show_frame (1 bit). So 0x10 is a shown key frame, 0x30 a shown inter frame, 0x20 a hidden inter
// frame, and 0x80 shows a frame decoded earlier.
const Bytes kKeyFrame = obu(6, {0x10, 0xAB, 0xCD});
const Bytes kInterFrame = obu(6, {0x30, 0x11});
const Bytes kPadding = obu(15, {0, 0, 0});

TEST(Av1SequenceHeader, ReadsProfileDepthAndLevel) {
  struct Case {
    const char* what;
    Header header;
    int bitDepth;
    int level;
    int tier;
    bool mono;
  };
  const Case cases[] = {
      {"8-bit Main", {0, 8, false}, 8, 8, 1, false},
      {"10-bit Main", {0, 5, true}, 10, 5, 0, false},
      {"High 10-bit", {1, 9, true}, 10, 9, 1, false},
      {"Professional 12-bit", {2, 12, true, true}, 12, 12, 1, false},
      {"monochrome", {0, 4, false, false, true}, 8, 4, 0, true},
      {"level 31", {0, 31}, 8, 31, 1, false},
      {"still picture", {0, 3, false, false, false, true}, 8, 3, 0, false},
  };
  for (const auto& c : cases) {
    const Bytes payload = sequenceHeaderPayload(c.header);
    const Av1SequenceInfo info = parseAv1SequenceHeader(payload.data(), payload.size());
    EXPECT_TRUE(info.valid) << c.what;
    EXPECT_EQ(info.seqProfile, c.header.profile) << c.what;
    EXPECT_EQ(info.bitDepth, c.bitDepth) << c.what;
    EXPECT_EQ(info.seqLevelIdx, c.level) << c.what;
    EXPECT_EQ(info.seqTier, c.tier) << c.what;
    EXPECT_EQ(info.monochrome, c.mono) << c.what;
    EXPECT_EQ(info.reducedStillPictureHeader, c.header.reduced) << c.what;
    EXPECT_EQ(info.maxFrameWidth, 1920) << c.what;
    EXPECT_EQ(info.maxFrameHeight, 1080) << c.what;
  }
}

TEST(Av1SequenceHeader, CutPayloadIsNotValid) {
  Bytes payload = sequenceHeaderPayload({});
  // The default header takes 97 bits, so 13 bytes. The 80 bits left end before the bit depth, so
  // more is lost than padding.
  payload.resize(payload.size() - 3);
  EXPECT_FALSE(parseAv1SequenceHeader(payload.data(), payload.size()).valid);
  EXPECT_FALSE(parseAv1SequenceHeader(nullptr, 0).valid);
}

TEST(Av1Names, ProfilesAndLevels) {
  EXPECT_EQ(av1ProfileName(0), "Main");
  EXPECT_EQ(av1ProfileName(1), "High");
  EXPECT_EQ(av1ProfileName(2), "Professional");
  EXPECT_EQ(av1ProfileName(5), "profile 5");
  // The major number is 2 plus the index divided by 4 and the minor is the remainder: 13 gives 5.1
  // and 30 gives 9.2. Index 31 does not follow this pattern and has no number.
  EXPECT_EQ(av1LevelName(0), "2.0");
  EXPECT_EQ(av1LevelName(8), "4.0");
  EXPECT_EQ(av1LevelName(13), "5.1");
  EXPECT_EQ(av1LevelName(30), "9.2");
  EXPECT_EQ(av1LevelName(31), "");
}

TEST(Av1KeyTemporalUnit, ShownKeyFramesOnly) {
  const Bytes showExisting = obu(6, {0x80});
  const Bytes frameHeaderKey = obu(3, {0x10});
  EXPECT_TRUE(isAv1KeyTemporalUnit(kKeyFrame.data(), kKeyFrame.size(), false));
  EXPECT_TRUE(isAv1KeyTemporalUnit(frameHeaderKey.data(), frameHeaderKey.size(), false));
  EXPECT_FALSE(isAv1KeyTemporalUnit(kInterFrame.data(), kInterFrame.size(), false));
  EXPECT_FALSE(isAv1KeyTemporalUnit(showExisting.data(), showExisting.size(), false));
  // The first frame decides, even with a key frame after it.
  const Bytes both = join({showExisting, kKeyFrame});
  EXPECT_FALSE(isAv1KeyTemporalUnit(both.data(), both.size(), false));
  // A still-picture stream has key frames only.
  EXPECT_TRUE(isAv1KeyTemporalUnit(kInterFrame.data(), kInterFrame.size(), true));
  // The size field promises five payload bytes but only one follows, so the unit does not parse
  // and counts as not key.
  const Bytes broken = {0x32, 0x05, 0x00};
  EXPECT_FALSE(isAv1KeyTemporalUnit(broken.data(), broken.size(), false));
}

TEST(Av1HiddenFrames, FramesNotShownAtOnceOrShownFromEarlier) {
  struct Case {
    const char* name;
    Bytes unit;
    bool reduced;
    bool hidden;
  };
  // One hidden frame anywhere makes the answer true, before or after a shown one. The reduced
  // header has no show_frame bit, so 0x00 counts as shown there, and a unit that does not parse
  // gives false.
  const Case cases[] = {
      {"shown key frame", kKeyFrame, false, false},
      {"shown inter frame", kInterFrame, false, false},
      {"show existing frame", obu(6, {0x80}), false, true},
      {"hidden inter frame (alt-ref)", obu(6, {0x20}), false, true},
      {"hidden frame header", obu(3, {0x20}), false, true},
      {"alt-ref then its shown frame", join({obu(6, {0x20}), kInterFrame}), false, true},
      {"shown frame then a hidden one", join({kInterFrame, obu(6, {0x20})}), false, true},
      {"still-picture header", obu(6, {0x00}), true, false},
      {"cut unit", {0x32, 0x05, 0x00}, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(av1TemporalUnitHasHiddenFrame(c.unit.data(), c.unit.size(), c.reduced), c.hidden)
        << c.name;
}

TEST(Av1TemporalUnits, KeyUnitsCarryTheStoredSequenceHeader) {
  const Bytes header = obu(1, sequenceHeaderPayload({}));
  // The same store serves all three calls below; the last one passes only because the first one
  // stored a header.
  Av1SequenceHeaderStore store;
  Bytes out;
  bool key = false;

  // First key sample carries its own header: it is stored and sent once.
  const Bytes first = join({kTemporalDelimiter, header, kKeyFrame, kPadding});
  ASSERT_TRUE(store.buildTemporalUnit(first.data(), first.size(), out, key));
  EXPECT_TRUE(key);
  EXPECT_EQ(store.obu, header);
  EXPECT_TRUE(store.info.valid);
  EXPECT_EQ(out, join({header, kKeyFrame}));  // no delimiter, no padding

  ASSERT_TRUE(store.buildTemporalUnit(kInterFrame.data(), kInterFrame.size(), out, key));
  EXPECT_FALSE(key);
  EXPECT_EQ(out, kInterFrame);

  // A later key sample without a header gets the stored one in front.
  const Bytes later = join({kTemporalDelimiter, kKeyFrame});
  ASSERT_TRUE(store.buildTemporalUnit(later.data(), later.size(), out, key));
  EXPECT_TRUE(key);
  EXPECT_EQ(out, join({header, kKeyFrame}));
}

TEST(Av1TemporalUnits, ObusWithoutSizeGetOne) {
  Av1SequenceHeaderStore store;
  const Bytes unsized = obu(6, {0x30, 0x11}, false);  // the last OBU may omit its size
  Bytes out;
  // Starts as true so that the check below proves the call sets it to false.
  bool key = true;
  ASSERT_TRUE(store.buildTemporalUnit(unsized.data(), unsized.size(), out, key));
  EXPECT_FALSE(key);
  EXPECT_EQ(out, kInterFrame);
  // Without any stored header, a key unit goes out as it is.
  ASSERT_TRUE(store.buildTemporalUnit(kKeyFrame.data(), kKeyFrame.size(), out, key));
  EXPECT_TRUE(key);
  EXPECT_EQ(out, kKeyFrame);
  EXPECT_TRUE(store.obu.empty());
  // Nine payload bytes are announced and one is there.
  const Bytes malformed = {0x32, 0x09, 0x10};
  EXPECT_FALSE(store.buildTemporalUnit(malformed.data(), malformed.size(), out, key));
  // With the delimiter dropped nothing is left to send, which is reported as a failure and not as
  // an empty unit.
  const Bytes onlyDelimiter = kTemporalDelimiter;
  EXPECT_FALSE(store.buildTemporalUnit(onlyDelimiter.data(), onlyDelimiter.size(), out, key));
}

TEST(Av1TemporalUnits, FirstStoredHeaderStays) {
  Av1SequenceHeaderStore store;
  // The levels 8 and 12 differ so that the checks can tell which header the store holds.
  Bytes first = obu(1, sequenceHeaderPayload({0, 8}));
  storeAv1SequenceHeader(store, Bytes(first));
  const Bytes other = obu(1, sequenceHeaderPayload({0, 12}));
  const Bytes unit = join({other, kKeyFrame});
  Bytes out;
  bool key = false;
  ASSERT_TRUE(store.buildTemporalUnit(unit.data(), unit.size(), out, key));
  EXPECT_EQ(out, unit);  // sent with its own header
  EXPECT_EQ(store.obu, first);
  EXPECT_EQ(store.info.seqLevelIdx, 8);
  // Bytes that do not parse leave the store alone.
  storeAv1SequenceHeader(store, Bytes{0x80});
  EXPECT_EQ(store.obu, first);
}

}  // namespace
}  // namespace halvit
