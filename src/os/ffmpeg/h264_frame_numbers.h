#pragma once
// Follows an H.264 stream's own count of its reference pictures (frame_num)
// from unit to unit, to tell the pictures lost between two units read: a
// stream that does not allow gaps in the count numbers each reference
// picture one on from the last, so a count that jumps is pictures missing
// from the file, whatever its times say (a pause in a screen recording
// skips time, never a count).
#include <cstddef>
#include <cstdint>
#include <map>

namespace halvit::os {

class H264FrameNumbers {
 public:
  // The stream's configuration as the container stores it: an avcC record
  // (its units then length-prefixed) or Annex B parameter sets.
  void configure(const std::uint8_t* data, std::size_t size);
  // One unit as read (a picture's slices, parameter sets included); the
  // reference pictures missing before it by the count, 0 when none are or
  // it cannot be told.
  std::int64_t missingBefore(const std::uint8_t* data, std::size_t size);
  // After a seek: the next picture starts the count afresh.
  void restart() { known_ = false; }

 private:
  struct Sps {
    int log2MaxFrameNum = 4;
    bool separateColourPlane = false;
    bool gapsAllowed = false;
  };
  void addNal(const std::uint8_t* nal, std::size_t size, std::int64_t& missing, bool& pictureSeen);

  int lengthSize_ = 0;  // 0 for Annex B
  std::map<std::uint32_t, Sps> sps_;
  std::map<std::uint32_t, std::uint32_t> ppsSps_;  // PPS id -> SPS id
  bool known_ = false;  // `prevRef_` holds the last reference picture's count
  std::uint32_t prevRef_ = 0;
};

}  // namespace halvit::os
