#pragma once
// Whether an H.264 stream stores pictures out of display order, read from the
// bitstream: a raw stream has no composition times to show it, and a damaged
// container table can lose them.
#include <cstddef>
#include <cstdint>
#include <map>

namespace halvit {

// Picture order counts as H.264 (type 0) and HEVC derive them from their
// transmitted low bits, carrying the high part over from the last picture
// later ones count from, and whether they ever go down within a coded
// sequence.
class OrderCounts {
 public:
  // A new coded sequence: the next count starts from nothing.
  void restart() {
    prevMsb_ = 0;
    prevLsb_ = 0;
    seen_ = false;
  }
  // The count of a picture whose low bits are `lsb` (of `log2MaxLsb` bits);
  // `zeroMsb` takes the high part as 0 (an HEVC sequence's first picture).
  // Remembered as the one later counts wrap from when `anchor`.
  void add(std::int64_t lsb, int log2MaxLsb, bool zeroMsb, bool anchor);
  bool reordered() const { return reordered_; }

 private:
  std::int64_t prevMsb_ = 0;
  std::int64_t prevLsb_ = 0;
  std::int64_t highest_ = 0;
  bool seen_ = false;  // `highest_` holds a count of this coded sequence
  bool reordered_ = false;
};

// Fed every NAL unit in decode order (parameter sets included), it follows
// each slice's picture order count; a count below one already seen since the
// last IDR is a picture shown before one decoded ahead of it.
class H264PictureOrder {
 public:
  // `nal` starts at the header byte.
  void add(const std::uint8_t* nal, std::size_t size);
  bool reordered() const { return reordered_ || counts_.reordered(); }

 private:
  struct Sps {
    int log2MaxFrameNum = 4;
    int log2MaxPocLsb = 4;
    int pocType = 0;
    bool frameMbsOnly = true;
    bool separateColourPlane = false;
  };
  void addSps(const std::uint8_t* nal, std::size_t size);
  void addPps(const std::uint8_t* nal, std::size_t size);
  void addSlice(const std::uint8_t* nal, std::size_t size);

  std::map<std::uint32_t, Sps> sps_;
  std::map<std::uint32_t, std::uint32_t> ppsSps_;  // PPS id -> SPS id
  OrderCounts counts_;
  bool reordered_ = false;  // from B slices, where the counts are not sent
};

}  // namespace halvit
