// AV1 from a file or the encoder: OBU walks, the sequence header, and the
// temporal units built from it, with the header store carried across units.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "encode/av1_obu.h"
#include "fuzz/fuzz_check.h"
#include "media/av1_temporal_units.h"

// Passes the input through a chain in which each result feeds the next step: the OBU walk must add
// up, an extracted header must parse again before it is stored, and a unit built from that store
// must parse too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<halvit::Av1ObuInfo> obus;
  const bool whole = halvit::parseAv1Obus(data, size, obus);
  std::size_t end = 0;
  for (const auto& obu : obus) {
    // Comparing with the bytes left keeps the sum from overflowing: with size 10, OBUs of 4 and 6
    // pass as 4 <= 10, then 6 <= 6.
    FUZZ_CHECK(obu.totalSize <= size - end);
    end += obu.totalSize;
  }
  // A failed walk may leave bytes uncovered; a successful one may not.
  FUZZ_CHECK(!whole || end == size);
  halvit::describeAv1Obus(data, size);
  bool parsed = false;
  halvit::av1HasSequenceHeaderFirst(data, size, parsed);

  halvit::Av1SequenceHeaderStore store;
  std::vector<std::uint8_t> header = halvit::extractAv1SequenceHeader(data, size);
  if (!header.empty()) {
    std::vector<halvit::Av1ObuInfo> rewritten;
    FUZZ_CHECK(halvit::parseAv1Obus(header.data(), header.size(), rewritten) && rewritten.size() == 1);
    halvit::parseAv1SequenceHeader(header.data() + rewritten[0].payloadOffset, rewritten[0].payloadSize);
    // The move comes last because the parse above reads the header's bytes.
    halvit::storeAv1SequenceHeader(store, std::move(header));
  }
  std::vector<std::uint8_t> unit;
  bool keyframe = false;
  if (store.buildTemporalUnit(data, size, unit, keyframe)) {
    std::vector<halvit::Av1ObuInfo> built;
    FUZZ_CHECK(halvit::parseAv1Obus(unit.data(), unit.size(), built));
  }
  halvit::isAv1KeyTemporalUnit(data, size, store.info.reducedStillPictureHeader);
  return 0;
}
