/*
 * Counts lost reference pictures by reading parameter sets and slice headers bit by bit. configure
 * comes first, since it settles how missingBefore splits its data into NAL units; both hand each
 * unit to addNal. There an SPS stores the width of frame_num and a PPS names its SPS, and a slice
 * needs both before its own frame_num can be read. The last reference picture's count carries over
 * between calls, so units must come in decoding order.
 */
#include "os/ffmpeg/h264_frame_numbers.h"

#include <algorithm>
#include <vector>

namespace halvit::os {
namespace {

constexpr int kSliceNonIdr = 1;
constexpr int kSliceIdr = 5;
constexpr int kSps = 7;
constexpr int kPps = 8;

// Bits of a NAL unit's payload, its emulation prevention bytes taken out;
// reads past the end give zeros and clear `ok`.
class Bits {
 public:
  // A 3 after two zero bytes is dropped and the zero run starts again: 00 00 03 01 is kept as 00
  // 00 01. Left in, it would shift the fields behind it.
  Bits(const std::uint8_t* data, std::size_t size) {
    bytes_.reserve(size);
    int zeros = 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (zeros >= 2 && data[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = data[i] == 0 ? zeros + 1 : 0;
      bytes_.push_back(data[i]);
    }
  }
  std::uint32_t bit() {
    if (at_ >= bytes_.size() * 8) {
      ok_ = false;
      return 0;
    }
    const std::uint32_t b = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1;
    ++at_;
    return b;
  }
  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | bit();
    return v;
  }
  // Exp-Golomb code: n zeros, a 1, then n more bits, worth 2^n - 1 plus those bits. 00101 has two
  // zeros and ends in 01, so it gives 3 + 1 = 4.
  std::uint32_t ue() {
    int zeros = 0;
    while (ok_ && bit() == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    if (zeros == 0) return 0;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + bits(zeros));
  }
  // Odd codes are positive, even ones negative or zero: 1, 2, 3, 4 give 1, -1, 2, -2.
  std::int32_t se() {
    const std::uint32_t v = ue();
    return v & 1 ? static_cast<std::int32_t>((v + 1) / 2) : -static_cast<std::int32_t>(v / 2);
  }
  bool ok() const { return ok_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// SPSs of these profiles carry chroma format, bit depths and scaling lists ahead of the frame_num
// width; a wrong answer shifts the fields read after them.
bool hasChromaFormat(std::uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// Calls `nal` for each NAL unit of `data`: length-prefixed with `lengthSize`
// bytes, or Annex B where that is 0.
template <typename Fn>
void eachNal(const std::uint8_t* data, std::size_t size, int lengthSize, Fn&& nal) {
  if (lengthSize > 0) {
    for (std::size_t at = 0; at + static_cast<std::size_t>(lengthSize) <= size;) {
      std::size_t length = 0;
      for (int i = 0; i < lengthSize; ++i) length = length << 8 | data[at + i];
      at += static_cast<std::size_t>(lengthSize);
      if (length == 0 || length > size - at) return;
      nal(data + at, length);
      at += length;
    }
    return;
  }
  // Annex B: a unit runs from after a start code to the next one.
  std::size_t start = 0;
  bool inUnit = false;
  for (std::size_t i = 0; i + 2 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if (inUnit) {
      // Zeros before a start code are not the unit's: in 00 00 00 01 the match begins at the
      // second zero, and the first is trimmed here.
      std::size_t end = i;
      while (end > start && data[end - 1] == 0) --end;
      if (end > start) nal(data + start, end - start);
    }
    start = i + 3;
    inUnit = true;
    i += 2;
  }
  if (inUnit && start < size) nal(data + start, size - start);
}

}  // namespace

void H264FrameNumbers::configure(const std::uint8_t* data, std::size_t size) {
  lengthSize_ = 0;
  std::int64_t ignored = 0;
  bool pictureSeen = false;
  // Annex B data begins with a zero byte, so a leading 1 marks avcC. The low two bits of byte 4
  // are the length size less one: 3 means 4-byte lengths.
  if (size > 6 && data[0] == 1) {
    // avcC: the units' length size, then the SPS and PPS lists.
    lengthSize_ = (data[4] & 3) + 1;
    std::size_t at = 5;
    for (int list = 0; list < 2 && at < size; ++list) {
      const int count = list == 0 ? data[at] & 0x1F : data[at];
      ++at;
      for (int i = 0; i < count && at + 2 <= size; ++i) {
        const std::size_t length = std::size_t{data[at]} << 8 | data[at + 1];
        at += 2;
        if (length == 0 || length > size - at) return;
        addNal(data + at, length, ignored, pictureSeen);
        at += length;
      }
    }
    return;
  }
  eachNal(data, size, 0, [&](const std::uint8_t* nal, std::size_t length) {
    addNal(nal, length, ignored, pictureSeen);
  });
}

std::int64_t H264FrameNumbers::missingBefore(const std::uint8_t* data, std::size_t size) {
  std::int64_t missing = 0;
  bool pictureSeen = false;
  eachNal(data, size, lengthSize_, [&](const std::uint8_t* nal, std::size_t length) {
    addNal(nal, length, missing, pictureSeen);
  });
  return missing;
}

void H264FrameNumbers::addNal(const std::uint8_t* nal, std::size_t size, std::int64_t& missing,
                              bool& pictureSeen) {
  if (size < 2) return;
  const int type = nal[0] & 0x1F;
  if (type == kSps) {
    Bits bits(nal + 1, std::min<std::size_t>(size - 1, 1024));
    const std::uint32_t profile = bits.bits(8);
    bits.bits(16);  // constraint flags, level
    const std::uint32_t id = bits.ue();
    Sps sps;
    if (hasChromaFormat(profile)) {
      const std::uint32_t chroma = bits.ue();
      if (chroma == 3) sps.separateColourPlane = bits.bit() != 0;
      bits.ue();   // bit_depth_luma_minus8
      bits.ue();   // bit_depth_chroma_minus8
      bits.bit();  // qpprime_y_zero_transform_bypass_flag
      if (bits.bit()) {
        // Scaling lists: read only to step over them.
        for (int list = 0; list < (chroma == 3 ? 12 : 8) && bits.ok(); ++list) {
          if (!bits.bit()) continue;
          int last = 8;
          int next = 8;
          for (int j = 0; j < (list < 6 ? 16 : 64) && bits.ok(); ++j) {
            // Once next is 0 the list has no more codes in the stream, so se() must not run again
            // for it: from 8, a delta of -8 gives (8 - 8 + 256) % 256 = 0.
            if (next != 0) next = (last + bits.se() + 256) % 256;
            last = next == 0 ? last : next;
          }
        }
      }
    }
    const std::uint32_t log2MaxFrameNum = bits.ue() + 4;
    const std::uint32_t pocType = bits.ue();
    if (pocType == 0) {
      bits.ue();
    } else if (pocType == 1) {
      bits.bit();
      bits.se();
      bits.se();
      const std::uint32_t cycle = bits.ue();
      for (std::uint32_t i = 0; i < cycle && i < 256 && bits.ok(); ++i) bits.se();
    }
    bits.ue();  // max_num_ref_frames
    sps.gapsAllowed = bits.bit() != 0;
    // An SPS that ran out of bits or has values out of range is not stored, so an earlier one with
    // the same id stays in use.
    if (bits.ok() && id < 32 && log2MaxFrameNum <= 16) {
      sps.log2MaxFrameNum = static_cast<int>(log2MaxFrameNum);
      sps_[id] = sps;
    }
    return;
  }
  if (type == kPps) {
    Bits bits(nal + 1, std::min<std::size_t>(size - 1, 16));
    const std::uint32_t pps = bits.ue();
    const std::uint32_t sps = bits.ue();
    // The SPS need not be known yet; it is looked up when a slice arrives.
    if (bits.ok() && pps < 256) ppsSps_[pps] = sps;
    return;
  }
  if ((type != kSliceNonIdr && type != kSliceIdr) || pictureSeen) return;
  Bits bits(nal + 1, std::min<std::size_t>(size - 1, 32));
  if (bits.ue() != 0) return;  // not a picture's first slice
  bits.ue();                   // slice_type
  const auto pps = ppsSps_.find(bits.ue());
  if (!bits.ok() || pps == ppsSps_.end()) return;
  const auto found = sps_.find(pps->second);
  if (found == sps_.end()) return;
  const Sps& sps = found->second;
  if (sps.separateColourPlane) bits.bits(2);
  const std::uint32_t frameNum = bits.bits(sps.log2MaxFrameNum);
  if (!bits.ok()) return;
  // Set only once frame_num has been read, so a slice that could not be parsed leaves the next one
  // its chance.
  pictureSeen = true;
  const bool reference = (nal[0] & 0x60) != 0;
  // frame_num wraps at this value. With max 16, a last reference count of 14 and a picture
  // numbered 2, the sum below is (2 + 16 - 14 - 1) % 16 = 3: pictures 15, 0 and 1 are missing.
  const std::uint32_t max = 1u << sps.log2MaxFrameNum;
  if (type == kSliceIdr) {
    known_ = true;
    prevRef_ = frameNum;
    return;
  }
  // A picture that clears the count (memory_management_control_operation
  // 5, which lies too deep in the header to read) makes the next ones count
  // from 0: a count of 0 or 1 is never taken for a jump.
  if (known_ && !sps.gapsAllowed && frameNum != prevRef_ && frameNum != (prevRef_ + 1) % max &&
      frameNum > 1)
    missing += (frameNum + max - prevRef_ - 1) % max;
  // Other pictures leave the count alone. After reference 5 and a non-reference 6, a reference 7
  // still shows that reference 6 is missing; storing the non-reference 6 would hide it.
  if (reference) {
    known_ = true;
    prevRef_ = frameNum;
  }
}

}  // namespace halvit::os
