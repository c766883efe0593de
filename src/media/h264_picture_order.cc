#include "media/h264_picture_order.h"

#include <algorithm>

#include "common_video/h264/sps_parser.h"
#include "media/rbsp_bits.h"

namespace halvit {
namespace {

constexpr int kSliceNonIdr = 1;
constexpr int kSliceIdr = 5;
constexpr int kSps = 7;
constexpr int kPps = 8;
constexpr std::uint32_t kSliceTypeB = 1;  // and 6: slice_type modulo 5

}  // namespace

void OrderCounts::add(std::int64_t lsb, int log2MaxLsb, bool zeroMsb, bool anchor) {
  // The high part follows the anchor's across wraps of the transmitted bits.
  const std::int64_t maxLsb = std::int64_t{1} << log2MaxLsb;
  std::int64_t msb = 0;
  if (!zeroMsb) {
    msb = prevMsb_;
    if (lsb < prevLsb_ && prevLsb_ - lsb >= maxLsb / 2) {
      msb += maxLsb;
    } else if (lsb > prevLsb_ && lsb - prevLsb_ > maxLsb / 2) {
      msb -= maxLsb;
    }
  }
  const std::int64_t count = msb + lsb;
  if (seen_ && count < highest_) reordered_ = true;
  highest_ = seen_ ? std::max(highest_, count) : count;
  seen_ = true;
  if (anchor) {
    prevMsb_ = msb;
    prevLsb_ = lsb;
  }
}

void H264PictureOrder::add(const std::uint8_t* nal, std::size_t size) {
  if (size < 2 || reordered()) return;
  switch (nal[0] & 0x1F) {
    case kSps:
      addSps(nal, size);
      break;
    case kPps:
      addPps(nal, size);
      break;
    case kSliceNonIdr:
    case kSliceIdr:
      addSlice(nal, size);
      break;
    default:
      break;
  }
}

void H264PictureOrder::addSps(const std::uint8_t* nal, std::size_t size) {
  const auto parsed = webrtc::SpsParser::ParseSps(nal + 1, size - 1);
  if (!parsed) return;
  Sps& sps = sps_[parsed->id];
  sps.log2MaxFrameNum = static_cast<int>(parsed->log2_max_frame_num);
  sps.log2MaxPocLsb = static_cast<int>(parsed->log2_max_pic_order_cnt_lsb);
  sps.pocType = static_cast<int>(parsed->pic_order_cnt_type);
  sps.frameMbsOnly = parsed->frame_mbs_only_flag != 0;
  sps.separateColourPlane = parsed->separate_colour_plane_flag != 0;
}

void H264PictureOrder::addPps(const std::uint8_t* nal, std::size_t size) {
  RbspBits bits(unescapeRbsp(nal + 1, std::min<std::size_t>(size - 1, 16)));
  const std::uint32_t pps = bits.ue();
  const std::uint32_t sps = bits.ue();
  if (bits.ok()) ppsSps_[pps] = sps;
}

void H264PictureOrder::addSlice(const std::uint8_t* nal, std::size_t size) {
  const bool idr = (nal[0] & 0x1F) == kSliceIdr;
  const bool reference = (nal[0] & 0x60) != 0;
  // The fields up to the order count fit in the first bytes.
  RbspBits bits(unescapeRbsp(nal + 1, std::min<std::size_t>(size - 1, 32)));
  bits.ue();  // first_mb_in_slice
  const std::uint32_t sliceType = bits.ue() % 5;
  const auto pps = ppsSps_.find(bits.ue());
  if (!bits.ok() || pps == ppsSps_.end()) return;
  const auto found = sps_.find(pps->second);
  if (found == sps_.end()) return;
  const Sps& sps = found->second;
  if (idr) counts_.restart();
  if (sps.pocType == 2) return;  // the order counts follow decode order
  if (sps.pocType == 1) {
    // Counts derived from the SPS's cycle of offsets; a B slice is the sign
    // that pictures are coded ahead of those shown before them.
    if (sliceType == kSliceTypeB) reordered_ = true;
    return;
  }
  if (sps.separateColourPlane) bits.bits(2);
  bits.bits(sps.log2MaxFrameNum);
  if (!sps.frameMbsOnly && bits.bit()) bits.bit();  // field_pic_flag, bottom_field_flag
  if (idr) bits.ue();                                // idr_pic_id
  const std::int64_t lsb = bits.bits(sps.log2MaxPocLsb);
  if (!bits.ok()) return;
  // Later counts wrap from the last reference picture's.
  counts_.add(lsb, sps.log2MaxPocLsb, false, reference);
}

}  // namespace halvit
