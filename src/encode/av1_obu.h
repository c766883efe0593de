#pragma once
// AV1 low-overhead bitstream helpers: split a buffer into OBUs and write OBUs
// back in the sized form. Byte buffers only; no state, safe on any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvit {

constexpr int kAv1ObuSequenceHeader = 1;
constexpr int kAv1ObuTemporalDelimiter = 2;
constexpr int kAv1ObuFrameHeader = 3;
constexpr int kAv1ObuFrame = 6;

// One OBU found in a buffer; positions are byte offsets from its start.
struct Av1ObuInfo {
  int type = 0;
  std::size_t offset = 0;         // header byte
  std::size_t totalSize = 0;      // header, extension, size field and payload
  int headerSize = 1;             // 2 with the extension byte; size field not counted
  std::size_t payloadOffset = 0;
  std::size_t payloadSize = 0;
  bool hasSizeField = true;       // without one the payload runs to the end of the buffer
};

// The OBU whose header byte is at `pos` (below `size`). False when its
// extension byte or size field runs past the end, the size field has more
// than 8 bytes, or the payload is larger than what is left. The forbidden
// bit is not examined.
bool readAv1Obu(const std::uint8_t* data, std::size_t size, std::size_t pos, Av1ObuInfo& obu);

// True when the buffer is a whole number of well-formed OBUs. On failure `out`
// keeps the OBUs before the bad one. Never reads outside the buffer.
bool parseAv1Obus(const std::uint8_t* data, std::size_t size, std::vector<Av1ObuInfo>& out);

// The OBUs of one access unit for a dump: "TD(0) SEQ(10) FRAME(2301)", an
// OBU without a size field preceded by " (no size field)", and " <bad size>"
// after the OBUs read so far when one does not fit the buffer.
std::string describeAv1Obus(const std::uint8_t* data, std::size_t size);

// Whether a sequence header comes before the first frame header or frame.
// `parsed` is false when the walk met a malformed OBU before deciding.
bool av1HasSequenceHeaderFirst(const std::uint8_t* data, std::size_t size, bool& parsed);

// The first sequence-header OBU rewritten with a size field; empty when the
// buffer holds none or does not parse.
std::vector<std::uint8_t> extractAv1SequenceHeader(const std::uint8_t* data, std::size_t size);

// Appends `obu` (parsed from `data`) with obu_has_size_field set and a
// shortest-form size.
void appendAv1ObuWithSize(const std::uint8_t* data, const Av1ObuInfo& obu,
                          std::vector<std::uint8_t>& out);

void appendLeb128(std::uint64_t value, std::vector<std::uint8_t>& out);

}  // namespace halvit
