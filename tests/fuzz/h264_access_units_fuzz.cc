// A file's H.264 samples: the container's sequence header, then samples cut
// into access units in whichever framing the header chose.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "media/h264_access_units.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: how much of the input is the sequence header.
  const std::size_t headerSize = data[0] % size;
  const std::vector<std::uint8_t> header(data + 1, data + 1 + std::min(headerSize, size - 1));
  const std::uint8_t* rest = data + 1 + header.size();
  const std::size_t restSize = size - 1 - header.size();

  const halvit::H264ParameterSets sets = halvit::parseH264SequenceHeader(header);
  for (const auto& unit : halvit::splitAnnexB(rest, restSize))
    FUZZ_CHECK(unit.offset < restSize && unit.size <= restSize - unit.offset);
  for (int lengthSize : {1, 2, 4}) {
    std::vector<halvit::NalUnitRef> units;
    if (halvit::splitLengthPrefixed(rest, restSize, lengthSize, units))
      for (const auto& unit : units) FUZZ_CHECK(unit.offset < restSize && unit.size <= restSize - unit.offset);
  }
  halvit::H264Framing framing;
  framing.mode = header.empty() ? 1 : 2;
  framing.nalLengthSize = sets.nalLengthSize;
  framing.parameterSets = sets.annexB;
  std::vector<std::uint8_t> out, firstSps;
  bool keyframe = false;
  // Twice: the second sample meets the state the first one left.
  framing.buildAccessUnit(rest, restSize, out, keyframe, &firstSps);
  framing.buildAccessUnit(rest, restSize / 2, out, keyframe, nullptr);
  return 0;
}
