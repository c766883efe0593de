#include "media/coded_picture_order.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "media/h264_access_units.h"
#include "media/rbsp_bits.h"

namespace halvit {
namespace {

constexpr int kHevcSps = 33;
constexpr int kHevcPps = 34;
constexpr int kHevcBlaFirst = 16;
constexpr int kHevcIdrWithLeading = 19;
constexpr int kHevcIdrNoLeading = 20;
constexpr int kHevcCra = 21;
constexpr int kHevcIrapLast = 23;

// The fields of a slice header before the order count fit in this many
// bytes of payload. A sequence parameter set's fields before its order-count
// size take more with sub-layer profiles (up to 98 bytes for them alone).
constexpr std::size_t kSliceHeaderBytes = 64;
constexpr std::size_t kParameterSetBytes = 256;

// Skips profile_tier_level with `subLayers` sub-layers beyond the first.
void skipProfileTierLevel(RbspBits& bits, int subLayers) {
  bits.skip(88);  // general profile space, tier, idc, compatibility and constraint flags
  bits.skip(8);   // general_level_idc
  std::vector<std::pair<bool, bool>> present;
  for (int i = 0; i < subLayers; ++i) {
    const bool profile = bits.bit() != 0;
    const bool level = bits.bit() != 0;
    present.emplace_back(profile, level);
  }
  if (subLayers > 0) bits.skip(2 * static_cast<std::size_t>(8 - subLayers));
  for (const auto& [profile, level] : present) {
    if (profile) bits.skip(88);
    if (level) bits.skip(8);
  }
}

// Start codes of MPEG-1/2 pictures (00 00 01 00) and MPEG-4 Part 2 VOPs
// (00 00 01 B6); the coding type follows in the next bits.
bool hasBPicture(const std::string& codec, const std::uint8_t* data, std::size_t size) {
  const bool mpeg4 = codec == "mpeg4";
  const std::uint8_t code = mpeg4 ? 0xB6 : 0x00;
  for (std::size_t i = 0; i + 5 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || data[i + 3] != code) continue;
    // MPEG-4: vop_coding_type, 2 bits (B = 2). MPEG-1/2: temporal_reference,
    // 10 bits, then picture_coding_type, 3 bits (B = 3).
    const int type = mpeg4 ? data[i + 4] >> 6 : (data[i + 5] >> 3) & 7;
    if (type == (mpeg4 ? 2 : 3)) return true;
  }
  return false;
}

}  // namespace

CodedPictureOrder::CodedPictureOrder(std::string codec) : codec_(std::move(codec)) {}

void CodedPictureOrder::addSample(const std::uint8_t* data, std::size_t size) {
  if (reordered() || size == 0) return;
  if (codec_ == "hevc") {
    for (const NalUnitRef& unit : splitAnnexB(data, size))
      addHevcUnit(data + unit.offset, unit.size);
  } else if (codec_ == "mpeg1video" || codec_ == "mpeg2video" || codec_ == "mpeg4") {
    // A B picture is always shown before the picture decoded ahead of it.
    if (hasBPicture(codec_, data, size)) reordered_ = true;
  }
}

void CodedPictureOrder::addHevcUnit(const std::uint8_t* nal, std::size_t size) {
  if (size < 3) return;
  const int type = (nal[0] >> 1) & 0x3F;
  const int layer = ((nal[0] & 1) << 5) | (nal[1] >> 3);
  const int temporalId = (nal[1] & 7) - 1;
  if (layer != 0) return;
  const bool parameterSet = type == kHevcSps || type == kHevcPps;
  RbspBits bits(
      unescapeRbsp(nal + 2, size - 2, parameterSet ? kParameterSetBytes : kSliceHeaderBytes));
  if (type == kHevcSps) {
    bits.bits(4);  // sps_video_parameter_set_id
    const int subLayers = static_cast<int>(bits.bits(3));
    bits.bit();  // sps_temporal_id_nesting_flag
    skipProfileTierLevel(bits, subLayers);
    const std::uint32_t id = bits.ue();
    HevcSps sps;
    if (bits.ue() == 3) sps.separateColourPlane = bits.bit() != 0;  // chroma_format_idc
    bits.ue();  // pic_width_in_luma_samples
    bits.ue();  // pic_height_in_luma_samples
    if (bits.bit()) {  // conformance_window_flag
      for (int i = 0; i < 4; ++i) bits.ue();
    }
    bits.ue();  // bit_depth_luma_minus8
    bits.ue();  // bit_depth_chroma_minus8
    const std::uint32_t lsbBits = bits.ue() + 4;
    if (bits.ok() && lsbBits <= 16) {
      sps.log2MaxPocLsb = static_cast<int>(lsbBits);
      hevcSps_[id] = sps;
    }
    return;
  }
  if (type == kHevcPps) {
    const std::uint32_t id = bits.ue();
    HevcPps pps;
    pps.sps = bits.ue();
    bits.bit();  // dependent_slice_segments_enabled_flag
    pps.outputFlagPresent = bits.bit() != 0;
    pps.extraSliceHeaderBits = static_cast<int>(bits.bits(3));
    if (bits.ok()) hevcPps_[id] = pps;
    return;
  }
  const bool irap = type >= kHevcBlaFirst && type <= kHevcIrapLast;
  if (type > kHevcCra || (type > 9 && !irap)) return;  // not a slice
  if (!bits.bit()) return;  // first_slice_segment_in_pic_flag: one count per picture
  if (irap) bits.bit();     // no_output_of_prior_pics_flag
  const auto pps = hevcPps_.find(bits.ue());
  if (pps == hevcPps_.end()) return;
  const auto sps = hevcSps_.find(pps->second.sps);
  if (sps == hevcSps_.end()) return;
  bits.bits(pps->second.extraSliceHeaderBits);
  bits.ue();  // slice_type
  if (pps->second.outputFlagPresent) bits.bit();
  if (sps->second.separateColourPlane) bits.bits(2);
  const bool idr = type == kHevcIdrWithLeading || type == kHevcIdrNoLeading;
  const std::int64_t lsb = idr ? 0 : bits.bits(sps->second.log2MaxPocLsb);
  if (!bits.ok()) return;
  // IDR and BLA pictures, and a CRA that starts the stream, begin a coded
  // sequence whose counts start afresh.
  const bool restart = idr || (irap && type < kHevcIdrWithLeading) ||
                       (type == kHevcCra && !anyPicture_);
  anyPicture_ = true;
  if (restart) counts_.restart();
  // Later counts wrap from the last picture of the lowest temporal layer
  // that is neither a leading picture nor a sub-layer non-reference one.
  const bool leading = type >= 6 && type <= 9;
  const bool subLayerNonReference = type <= 14 && type % 2 == 0;
  counts_.add(lsb, sps->second.log2MaxPocLsb, restart,
              temporalId == 0 && !leading && !subLayerNonReference);
}

}  // namespace halvit
