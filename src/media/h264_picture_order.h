#pragma once
// Whether an H.264 stream stores pictures out of display order, read from the
// bitstream: a raw stream has no composition times to show it, and a damaged
// container table can lose them.
#include <cstddef>
#include <cstdint>
#include <map>

namespace halvit {

// Fed every NAL unit in decode order (parameter sets included), it follows
// each slice's picture order count; a count below one already seen since the
// last IDR is a picture shown before one decoded ahead of it.
class H264PictureOrder {
 public:
  // `nal` starts at the header byte.
  void add(const std::uint8_t* nal, std::size_t size);
  bool reordered() const { return reordered_; }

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
  std::int64_t prevMsb_ = 0;
  std::int64_t prevLsb_ = 0;
  std::int64_t highest_ = 0;
  bool seen_ = false;  // `highest_` holds a count of this IDR period
  bool reordered_ = false;
};

}  // namespace halvit
