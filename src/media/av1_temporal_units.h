#pragma once
// AV1 bitstream handling shared by the passthrough check and file playback:
// the stored sequence header with its parsed fields, the key test and one
// low-overhead temporal unit per file sample. Byte buffers only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvit {

struct Av1SequenceInfo {
  bool valid = false;  // the parse stayed inside the payload
  int seqProfile = 0;
  int seqLevelIdx = 0;  // operating point 0
  int seqTier = 0;
  int bitDepth = 0;
  bool monochrome = false;
  int subsamplingX = 0;
  int subsamplingY = 0;
  int chromaSamplePosition = 0;
  bool reducedStillPictureHeader = false;
  int maxFrameWidth = 0;
  int maxFrameHeight = 0;
};

// Reads sequence_header_obu from seq_profile through color_config.
Av1SequenceInfo parseAv1SequenceHeader(const std::uint8_t* payload, std::size_t size);

// The first sequence header met stays for the life of the store; later ones
// travel in their units but never replace it.
struct Av1SequenceHeaderStore {
  std::vector<std::uint8_t> obu;  // with obu_has_size_field set
  Av1SequenceInfo info;

  // One temporal unit with size fields, without delimiters or padding; key
  // units without their own sequence header get the stored one in front.
  bool buildTemporalUnit(const std::uint8_t* data, std::size_t size,
                         std::vector<std::uint8_t>& out, bool& keyframe);
};

// Keeps `bytes` (one OBU with a size field) when the store is empty of it and
// they parse.
void storeAv1SequenceHeader(Av1SequenceHeaderStore& store, std::vector<std::uint8_t>&& bytes);

// A unit whose first frame (header) OBU is a shown key frame.
bool isAv1KeyTemporalUnit(const std::uint8_t* data, std::size_t size,
                          bool reducedStillPictureHeader);

// A unit holding a frame that is not shown when decoded (an alt-ref frame of
// an offline encoder) or one that only shows a frame decoded earlier.
bool av1TemporalUnitHasHiddenFrame(const std::uint8_t* data, std::size_t size,
                                   bool reducedStillPictureHeader);

std::string av1ProfileName(int seqProfile);
std::string av1LevelName(int seqLevelIdx);

}  // namespace halvit
