#pragma once
// H.264 bitstream handling shared by the passthrough check and file playback:
// the container's parameter sets, NAL unit splitting and one Annex B access
// unit per sample. Byte buffers only; safe on any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvit {

struct H264ParameterSets {
  std::vector<std::uint8_t> annexB;    // every SPS and PPS, each after 00 00 00 01
  std::vector<std::uint8_t> firstSps;  // the first SPS NAL unit without start code
  int nalLengthSize = 4;
};

struct NalUnitRef {
  std::size_t offset = 0;  // the header byte
  std::size_t size = 0;
  std::uint8_t type = 0;
};

// An AVCDecoderConfigurationRecord or an Annex B byte stream.
H264ParameterSets parseH264SequenceHeader(const std::vector<std::uint8_t>& header);

std::vector<NalUnitRef> splitAnnexB(const std::uint8_t* data, std::size_t size);
bool splitLengthPrefixed(const std::uint8_t* data, std::size_t size, int nalLengthSize,
                         std::vector<NalUnitRef>& out);

// Builds Annex B access units from samples that are either Annex B or
// length-prefixed; the first sample decides which, and later ones must agree.
struct H264Framing {
  int mode = 0;  // 0 not yet known, 1 Annex B, 2 length-prefixed
  int nalLengthSize = 4;
  std::vector<std::uint8_t> parameterSets;

  // One sample to one access unit: keyframes without their own SPS get the
  // container's parameter sets in front; delimiters and filler are dropped.
  // `firstSps`, when given and empty, receives the first SPS of the sample.
  bool buildAccessUnit(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                       bool& keyframe, std::vector<std::uint8_t>* firstSps = nullptr);
  // The NAL units of the last sample given to `buildAccessUnit`, as offsets
  // into that sample, delimiters and filler included.
  const std::vector<NalUnitRef>& units() const { return units_; }

 private:
  std::vector<NalUnitRef> units_;
};

std::string h264ProfileName(int profileIdc, int constraintByte);
std::string h264LevelName(int levelIdc);

}  // namespace halvit
