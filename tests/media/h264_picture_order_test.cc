// Picture order read from H.264 and HEVC slice headers, on streams written
// bit by bit.
#include "media/h264_picture_order.h"

#include "media/coded_picture_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes a NAL unit: its header byte, then fields, then the stop bit.
class NalWriter {
 public:
  explicit NalWriter(std::uint8_t header) : bytes_{header} {}
  NalWriter& bits(std::uint32_t value, int n) {
    while (n-- > 0) {
      if (used_ == 0) bytes_.push_back(0);
      bytes_.back() |= static_cast<std::uint8_t>(((value >> n) & 1) << (7 - used_));
      used_ = (used_ + 1) % 8;
    }
    return *this;
  }
  NalWriter& ue(std::uint32_t value) {
    const std::uint64_t v = std::uint64_t{value} + 1;
    int length = 0;
    while ((v >> length) > 1) ++length;
    bits(0, length);
    return bits(static_cast<std::uint32_t>(v), length + 1);
  }
  Bytes done() {
    bits(1, 1);
    return bytes_;
  }

 private:
  Bytes bytes_;
  int used_ = 0;
};

// Baseline-style SPS, 32x32, frame pictures, 4-bit frame_num; with order
// count type 0 its transmitted part has 4 bits (it wraps at 16).
Bytes sps(int pocType) {
  NalWriter w(0x67);
  w.bits(66, 8).bits(0, 8).bits(30, 8).ue(0).ue(0).ue(static_cast<std::uint32_t>(pocType));
  if (pocType == 0) w.ue(0);
  if (pocType == 1) w.bits(1, 1).ue(0).ue(0).ue(0);  // always-zero deltas, no cycle
  w.ue(1).bits(0, 1).ue(1).ue(1).bits(1, 1).bits(1, 1).bits(0, 1).bits(0, 1);
  return w.done();
}

Bytes pps() { return NalWriter(0x68).ue(0).ue(0).bits(0, 1).bits(0, 1).ue(0).done(); }

struct Picture {
  char kind;  // 'I' an IDR, 'P' a reference picture, 'B' a non-reference B picture
  int orderLsb;
};

Bytes slice(const Picture& p, int frameNum) {
  const bool idr = p.kind == 'I';
  const std::uint8_t header = idr ? 0x65 : (p.kind == 'P' ? 0x41 : 0x01);
  NalWriter w(header);
  w.ue(0).ue(idr ? 7 : (p.kind == 'P' ? 5 : 6)).ue(0).bits(static_cast<std::uint32_t>(frameNum), 4);
  if (idr) w.ue(0);
  w.bits(static_cast<std::uint32_t>(p.orderLsb), 4);
  return w.done();
}

bool reordered(int pocType, const std::vector<Picture>& pictures) {
  H264PictureOrder order;
  for (const Bytes& nal : {sps(pocType), pps()}) order.add(nal.data(), nal.size());
  int frameNum = 0;
  for (const Picture& p : pictures) {
    if (p.kind == 'I') frameNum = 0;
    const Bytes nal = slice(p, frameNum & 15);
    order.add(nal.data(), nal.size());
    if (p.kind != 'B') ++frameNum;
  }
  return order.reordered();
}

struct Case {
  std::string name;
  int pocType;
  std::vector<Picture> pictures;
  bool reordered;
};

TEST(H264PictureOrder, FollowsTheOrderCountsOfTheSlices) {
  const std::vector<Case> cases = {
      {"in order across wraps of the transmitted bits", 0,
       {{'I', 0}, {'P', 4}, {'P', 8}, {'P', 12}, {'P', 0}, {'P', 4}, {'P', 8}, {'P', 12},
        {'P', 0}},
       false},
      {"a B picture after the later picture it sits before", 0,
       {{'I', 0}, {'P', 4}, {'B', 2}, {'P', 8}, {'B', 6}},
       true},
      {"coded ahead across a wrap", 0,
       {{'I', 0}, {'P', 6}, {'P', 12}, {'P', 2}, {'B', 14}},
       true},
      // The next count wraps from the last reference picture's (6), not from
      // the non-reference picture's (12): 3 is below both, not 19.
      {"counts wrap from the last reference picture", 0,
       {{'I', 0}, {'P', 6}, {'B', 12}, {'P', 3}},
       true},
      {"each IDR starts the count again", 0,
       {{'I', 0}, {'P', 4}, {'P', 8}, {'I', 0}, {'P', 4}},
       false},
      // Type 2 counts follow decode order by definition, B slices or not.
      {"order counts of type 2", 2, {{'I', 0}, {'P', 0}, {'B', 0}, {'P', 0}}, false},
      {"type 1 with B slices", 1, {{'I', 0}, {'P', 0}, {'B', 0}}, true},
      {"type 1 without B slices", 1, {{'I', 0}, {'P', 0}, {'P', 0}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(reordered(c.pocType, c.pictures), c.reordered) << c.name;
}

TEST(H264PictureOrder, SlicesBeforeTheirParameterSetsAreSkipped) {
  H264PictureOrder order;
  for (const Picture& p : std::vector<Picture>{{'P', 8}, {'B', 2}}) {
    const Bytes nal = slice(p, 1);
    order.add(nal.data(), nal.size());
  }
  EXPECT_FALSE(order.reordered());
  for (const Bytes& nal : {sps(0), pps(), slice({'I', 0}, 0), slice({'P', 4}, 1),
                           slice({'B', 2}, 2)})
    order.add(nal.data(), nal.size());
  EXPECT_TRUE(order.reordered());
}

// What a muxer stores: 00 00 03 before any byte up to 3 that follows two zeros.
Bytes escaped(const Bytes& rbsp) {
  Bytes out;
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// An HEVC SPS for 64x64 4:2:0 with 8-bit order counts, whose six upper
// sub-layers each carry a profile and a level: 87 bytes of payload before
// its escapes, of which its all-zero sub-layer profiles need many.
Bytes hevcSpsWithSubLayerProfiles() {
  NalWriter w(33 << 1);
  w.bits(1, 8);                     // layer 0, temporal id 0
  w.bits(0, 4).bits(6, 3).bits(1, 1);  // VPS id, seven sub-layers, nesting
  w.bits(0, 3).bits(1, 5).bits(0x60000000, 32).bits(0x9, 4).bits(0, 22).bits(0, 22);  // Main
  w.bits(93, 8);                    // level 3.1
  for (int i = 0; i < 6; ++i) w.bits(3, 2);  // each with a profile and a level
  w.bits(0, 4);                     // reserved, to eight sub-layers
  for (int i = 0; i < 6; ++i) w.bits(0, 32).bits(0, 32).bits(0, 24).bits(90, 8);
  w.ue(0).ue(1).ue(64).ue(64).bits(0, 1).ue(0).ue(0).ue(4);
  return escaped(w.done());
}

Bytes hevcUnit(int type, const std::vector<std::pair<std::uint32_t, int>>& fields) {
  NalWriter w(static_cast<std::uint8_t>(type << 1));
  w.bits(1, 8);
  for (const auto& [value, n] : fields) {
    if (n < 0)
      w.ue(value);
    else
      w.bits(value, n);
  }
  return escaped(w.done());
}

// Order counts are read once the SPS is: also one whose profile, tier and
// level run past its first 64 bytes, counted after its escapes are removed.
TEST(HevcPictureOrder, SubLayerProfilesDoNotHideTheOrderCounts) {
  const Bytes sps = hevcSpsWithSubLayerProfiles();
  ASSERT_GT(sps.size(), 2 + 64u);
  const Bytes pps = hevcUnit(34, {{0, -1}, {0, -1}, {0, 1}, {0, 1}, {0, 3}});
  const auto slice = [](int type, std::uint32_t lsb) {
    // First slice of its picture, PPS 0, slice type, then (not an IDR) the count.
    if (type == 19) return hevcUnit(type, {{1, 1}, {0, 1}, {0, -1}, {2, -1}});
    return hevcUnit(type, {{1, 1}, {0, -1}, {type == 0 ? 0u : 1u, -1}, {lsb, 8}});
  };
  const struct {
    const char* name;
    std::vector<std::pair<int, std::uint32_t>> pictures;  // NAL type, order count
    bool reordered;
  } cases[] = {
      {"in order", {{19, 0}, {1, 1}, {1, 2}, {1, 3}}, false},
      {"a picture shown before the one decoded ahead of it", {{19, 0}, {1, 4}, {0, 2}}, true},
  };
  for (const auto& c : cases) {
    CodedPictureOrder order("hevc");
    Bytes stream;
    for (const Bytes& unit : {sps, pps}) {
      stream.insert(stream.end(), {0, 0, 0, 1});
      stream.insert(stream.end(), unit.begin(), unit.end());
    }
    order.addSample(stream.data(), stream.size());
    for (const auto& [type, lsb] : c.pictures) {
      Bytes sample = {0, 0, 0, 1};
      const Bytes unit = slice(type, lsb);
      sample.insert(sample.end(), unit.begin(), unit.end());
      order.addSample(sample.data(), sample.size());
    }
    EXPECT_EQ(order.reordered(), c.reordered) << c.name;
  }
}

}  // namespace
}  // namespace halvit
