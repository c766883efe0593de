/*
 * Reads AV1 sequence headers and the first frame header bits, and rebuilds file samples as
 * temporal units. buildTemporalUnit ties it together: it splits a sample into OBUs, fills an empty
 * store through storeAv1SequenceHeader and parseAv1SequenceHeader, tests for a key frame and
 * writes the OBUs back with size fields. The key test and the hidden-frame test depend on
 * reducedStillPictureHeader, so the stream's header has to be in the store before they are asked.
 */
#include "media/av1_temporal_units.h"

#include "encode/av1_obu.h"

namespace halvit {
namespace {

constexpr int kObuFrameHeader = 3;
constexpr int kObuFrame = 6;
constexpr int kObuPadding = 15;

// Reads past the end give zero bits and clear `ok`.
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  // Takes n bits, highest first, 32 at most: with 0xA0 next, f(3) gives 5.
  std::uint32_t f(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      std::uint32_t b = 0;
      if (pos_ < size_ * 8) {
        b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
      } else {
        ok_ = false;
      }
      ++pos_;
      v = (v << 1) | b;
    }
    return v;
  }
  // Counts zeros up to a one bit, then reads that many bits: 00101 gives 1 + 3 = 4. Giving up at
  // 32 zeros keeps the shift below defined, and the ok_ test ends the loop once the data runs out.
  std::uint32_t uvlc() {
    int leadingZeros = 0;
    while (f(1) == 0) {
      if (++leadingZeros >= 32 || !ok_) return 0xFFFFFFFFu;
    }
    return f(leadingZeros) + ((1u << leadingZeros) - 1);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

// Fields have to be read in bitstream order, and unused ones still consumed, or what follows comes
// from the wrong bits. A short payload does not stop the parse: missing bits count as zero, the
// fields are filled anyway and valid ends up false.
Av1SequenceInfo parseAv1SequenceHeader(const std::uint8_t* payload, std::size_t size) {
  Av1SequenceInfo info;
  BitReader r(payload, size);
  info.seqProfile = static_cast<int>(r.f(3));
  r.f(1);  // still_picture
  info.reducedStillPictureHeader = r.f(1) != 0;
  if (info.reducedStillPictureHeader) {
    info.seqLevelIdx = static_cast<int>(r.f(5));
  } else {
    bool decoderModelInfo = false;
    int bufferDelayLength = 0;
    if (r.f(1)) {  // timing_info_present_flag
      r.f(32);     // num_units_in_display_tick
      r.f(32);     // time_scale
      if (r.f(1)) r.uvlc();  // equal_picture_interval: num_ticks_per_picture_minus_1
      decoderModelInfo = r.f(1) != 0;
      if (decoderModelInfo) {
        bufferDelayLength = static_cast<int>(r.f(5)) + 1;
        r.f(32);  // num_units_in_decoding_tick
        r.f(5);   // buffer_removal_time_length_minus_1
        r.f(5);   // frame_presentation_time_length_minus_1
      }
    }
    const bool initialDisplayDelay = r.f(1) != 0;
    const int operatingPoints = static_cast<int>(r.f(5)) + 1;
    // Up to 32 points may follow; the first gives level and tier, the others are read to get past
    // them. The tier bit exists from index 8 (level 4.0) up.
    for (int i = 0; i < operatingPoints; ++i) {
      r.f(12);  // operating_point_idc
      const int level = static_cast<int>(r.f(5));
      const int tier = level > 7 ? static_cast<int>(r.f(1)) : 0;
      if (i == 0) {
        info.seqLevelIdx = level;
        info.seqTier = tier;
      }
      if (decoderModelInfo && r.f(1)) {
        r.f(bufferDelayLength);  // decoder_buffer_delay
        r.f(bufferDelayLength);  // encoder_buffer_delay
        r.f(1);                  // low_delay_mode_flag
      }
      if (initialDisplayDelay && r.f(1)) r.f(4);
      if (!r.ok()) break;
    }
  }
  // Sizes are coded minus one, in a bit count given just before: 1919 in 11 bits gives 1920.
  const int widthBits = static_cast<int>(r.f(4)) + 1;
  const int heightBits = static_cast<int>(r.f(4)) + 1;
  info.maxFrameWidth = static_cast<int>(r.f(widthBits)) + 1;
  info.maxFrameHeight = static_cast<int>(r.f(heightBits)) + 1;
  const bool frameIdNumbers = info.reducedStillPictureHeader ? false : r.f(1) != 0;
  if (frameIdNumbers) {
    r.f(4);
    r.f(3);
  }
  r.f(3);  // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
  if (!info.reducedStillPictureHeader) {
    r.f(4);  // interintra, masked compound, warped motion, dual filter
    const bool orderHint = r.f(1) != 0;
    if (orderHint) r.f(2);  // jnt_comp, ref_frame_mvs
    // A set first bit leaves the 2, a clear one takes 0 or 1 from the next bit; at 0 the motion
    // vector bits are absent.
    int forceScreenContentTools = 2;
    if (!r.f(1)) forceScreenContentTools = static_cast<int>(r.f(1));
    if (forceScreenContentTools > 0) {
      if (!r.f(1)) r.f(1);  // seq_choose_integer_mv, else seq_force_integer_mv
    }
    if (orderHint) r.f(3);
  }
  r.f(3);  // superres, cdef, restoration
  // color_config
  const bool highBitdepth = r.f(1) != 0;
  if (info.seqProfile == 2 && highBitdepth) {
    info.bitDepth = r.f(1) ? 12 : 10;
  } else {
    info.bitDepth = highBitdepth ? 10 : 8;
  }
  info.monochrome = info.seqProfile == 1 ? false : r.f(1) != 0;
  int primaries = 2;
  int transfer = 2;
  int matrix = 2;
  if (r.f(1)) {
    primaries = static_cast<int>(r.f(8));
    transfer = static_cast<int>(r.f(8));
    matrix = static_cast<int>(r.f(8));
  }
  if (info.monochrome) {
    r.f(1);  // color_range
    info.subsamplingX = info.subsamplingY = 1;
  } else if (primaries == 1 && transfer == 13 && matrix == 0) {
    // BT.709 primaries, sRGB transfer and the identity matrix mean RGB, which is 4:4:4; no range
    // or sample position bits follow.
    info.subsamplingX = info.subsamplingY = 0;
  } else {
    r.f(1);  // color_range
    if (info.seqProfile == 0) {
      info.subsamplingX = info.subsamplingY = 1;
    } else if (info.seqProfile == 1) {
      info.subsamplingX = info.subsamplingY = 0;
    } else if (info.bitDepth == 12) {
      // At 12 bits the stream codes its subsampling; the branch below takes 4:2:2 for the lower
      // depths.
      info.subsamplingX = static_cast<int>(r.f(1));
      info.subsamplingY = info.subsamplingX ? static_cast<int>(r.f(1)) : 0;
    } else {
      info.subsamplingX = 1;
      info.subsamplingY = 0;
    }
    if (info.subsamplingX && info.subsamplingY) {
      info.chromaSamplePosition = static_cast<int>(r.f(2));
    }
  }
  if (!info.monochrome) r.f(1);  // separate_uv_delta_q
  info.valid = r.ok();
  return info;
}

void storeAv1SequenceHeader(Av1SequenceHeaderStore& store, std::vector<std::uint8_t>&& bytes) {
  std::vector<Av1ObuInfo> obus;
  if (!parseAv1Obus(bytes.data(), bytes.size(), obus) || obus.empty()) return;
  // Parsed before the move, while bytes still holds the payload. What the store already has is not
  // checked here: the obu.empty() test in buildTemporalUnit is what keeps the first header.
  store.info = parseAv1SequenceHeader(bytes.data() + obus[0].payloadOffset, obus[0].payloadSize);
  store.obu = std::move(bytes);
}

bool isAv1KeyTemporalUnit(const std::uint8_t* data, std::size_t size,
                          bool reducedStillPictureHeader) {
  std::vector<Av1ObuInfo> obus;
  if (!parseAv1Obus(data, size, obus)) return false;
  for (const Av1ObuInfo& obu : obus) {
    if (obu.type != kObuFrame && obu.type != kObuFrameHeader) continue;
    // With such a header the frame header leaves these bits out, as its frames are shown key
    // frames by definition.
    if (reducedStillPictureHeader) return true;
    if (obu.payloadSize == 0) return false;
    const std::uint8_t b = data[obu.payloadOffset];
    // show_existing_frame clear, frame_type 0 (key) and show_frame set: 0x10 passes, while 0x30 is
    // an inter frame and fails.
    return (b & 0x80) == 0 && (b & 0x60) == 0 && (b & 0x10) != 0;
  }
  return false;
}

bool av1TemporalUnitHasHiddenFrame(const std::uint8_t* data, std::size_t size,
                                   bool reducedStillPictureHeader) {
  // A reduced still-picture header shows every frame it codes.
  if (reducedStillPictureHeader) return false;
  std::vector<Av1ObuInfo> obus;
  if (!parseAv1Obus(data, size, obus)) return false;
  for (const Av1ObuInfo& obu : obus) {
    if (obu.type != kObuFrame && obu.type != kObuFrameHeader) continue;
    if (obu.payloadSize == 0) continue;
    // show_existing_frame, then frame_type (2 bits) and show_frame.
    const std::uint8_t b = data[obu.payloadOffset];
    // Unlike the key test this looks past the first frame: 0x10 followed by 0x00 (coded, not
    // shown) still counts.
    if ((b & 0x80) != 0 || (b & 0x10) == 0) return true;
  }
  return false;
}

bool Av1SequenceHeaderStore::buildTemporalUnit(const std::uint8_t* data, std::size_t size,
                                               std::vector<std::uint8_t>& out, bool& keyframe) {
  keyframe = false;
  std::vector<Av1ObuInfo> obus;
  if (!parseAv1Obus(data, size, obus)) return false;
  bool ownHeader = false;
  for (const Av1ObuInfo& o : obus) {
    if (o.type != kAv1ObuSequenceHeader) continue;
    ownHeader = true;
    if (obu.empty()) {
      std::vector<std::uint8_t> bytes;
      appendAv1ObuWithSize(data, o, bytes);
      storeAv1SequenceHeader(*this, std::move(bytes));
    }
    break;
  }
  keyframe = isAv1KeyTemporalUnit(data, size, info.reducedStillPictureHeader);
  out.clear();
  out.reserve(size + obu.size() + 8);
  // A decoder starting at this unit needs the header in front of the frame; with an empty store
  // nothing is inserted.
  if (keyframe && !ownHeader) out.insert(out.end(), obu.begin(), obu.end());
  for (const Av1ObuInfo& o : obus) {
    if (o.type == kAv1ObuTemporalDelimiter || o.type == kObuPadding) continue;
    appendAv1ObuWithSize(data, o, out);
  }
  // A unit of delimiters and padding alone ends up empty and counts as a failure.
  return !out.empty();
}

std::string av1ProfileName(int seqProfile) {
  switch (seqProfile) {
    case 0:
      return "Main";
    case 1:
      return "High";
    case 2:
      return "Professional";
    default:
      return "profile " + std::to_string(seqProfile);
  }
}

std::string av1LevelName(int seqLevelIdx) {
  // Index 13 gives 2 + 3 and 1, so 5.1; 31, the largest 5-bit value, gives an empty string.
  if (seqLevelIdx > 30 || seqLevelIdx < 0) return {};
  return std::to_string(2 + seqLevelIdx / 4) + "." + std::to_string(seqLevelIdx % 4);
}

}  // namespace halvit
