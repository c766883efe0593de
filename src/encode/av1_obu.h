#pragma once
// AV1 low-overhead bitstream helpers: split a buffer into OBUs and write OBUs
// back in the sized form. Byte buffers only; no state, safe on any thread.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvit {

constexpr int kAv1ObuSequenceHeader = 1;
constexpr int kAv1ObuTemporalDelimiter = 2;

// One OBU found in a buffer; positions are byte offsets from its start.
struct Av1ObuInfo {
  int type = 0;
  std::size_t offset = 0;         // header byte
  std::size_t totalSize = 0;      // header, extension, size field and payload
  int headerSize = 1;             // 2 with the extension byte; size field not counted
  std::size_t payloadOffset = 0;
  std::size_t payloadSize = 0;
};

// True when the buffer is a whole number of well-formed OBUs. On failure `out`
// keeps the OBUs before the bad one. Never reads outside the buffer.
bool parseAv1Obus(const std::uint8_t* data, std::size_t size, std::vector<Av1ObuInfo>& out);

// The first sequence-header OBU rewritten with a size field; empty when the
// buffer holds none or does not parse.
std::vector<std::uint8_t> extractAv1SequenceHeader(const std::uint8_t* data, std::size_t size);

// Appends `obu` (parsed from `data`) with obu_has_size_field set and a
// shortest-form size.
void appendAv1ObuWithSize(const std::uint8_t* data, const Av1ObuInfo& obu,
                          std::vector<std::uint8_t>& out);

void appendLeb128(std::uint64_t value, std::vector<std::uint8_t>& out);

}  // namespace halvit
