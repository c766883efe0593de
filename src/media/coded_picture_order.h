#pragma once
// Whether a video stream of a codec the wall does not take as is (HEVC,
// MPEG-2, MPEG-4 Part 2) stores pictures out of display order, read from its
// samples: raw streams and packed AVI frames carry no composition times that
// would show it. H.264 has its own reader (h264_picture_order.h); VP8 and
// VP9 never reorder.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "media/h264_picture_order.h"

namespace halvit {

class CodedPictureOrder {
 public:
  // `codec` is the reader's short codec name ("hevc", "mpeg2video", ...).
  explicit CodedPictureOrder(std::string codec);
  // One sample as the reader delivers it (HEVC as an Annex B byte stream).
  void addSample(const std::uint8_t* data, std::size_t size);
  bool reordered() const { return reordered_ || counts_.reordered(); }

 private:
  void addHevcUnit(const std::uint8_t* nal, std::size_t size);

  struct HevcSps {
    int log2MaxPocLsb = 4;
    bool separateColourPlane = false;
  };
  struct HevcPps {
    std::uint32_t sps = 0;
    bool outputFlagPresent = false;
    int extraSliceHeaderBits = 0;
  };
  std::string codec_;
  std::map<std::uint32_t, HevcSps> hevcSps_;
  std::map<std::uint32_t, HevcPps> hevcPps_;
  OrderCounts counts_;
  bool anyPicture_ = false;
  bool reordered_ = false;
};

}  // namespace halvit
