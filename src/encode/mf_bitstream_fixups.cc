/*
 * Strips IVF framing from AV1 encoder output and puts a missing sequence header into AV1 and H.264
 * keyframes, returning a new byte vector and leaving the input untouched. The AV1 path peels the
 * framing first, then walks the OBUs up to the first frame, with Av1OutputState carrying what
 * earlier outputs showed into later calls. The H.264 path keeps no state; its caller supplies the
 * parameter sets.
 */
#include "encode/mf_bitstream_fixups.h"

#include "diagnostics/log.h"
#include "encode/av1_obu.h"

namespace halvit {
namespace {

constexpr std::size_t kIvfFileHeaderMin = 32;
constexpr std::size_t kIvfFrameHeader = 12;
constexpr std::uint8_t kAv1ConfigRecordMarker = 0x81;

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::vector<std::uint8_t> fixAv1Output(
    const std::uint8_t* data, std::size_t size, bool keyframe, Av1OutputState& state,
    const std::function<std::vector<std::uint8_t>()>& typeSequenceHeader) {
  if (size >= kIvfFileHeaderMin && data[0] == 'D' && data[1] == 'K' && data[2] == 'I' &&
      data[3] == 'F') {
    const std::size_t headerLength = le16(data + 6);
    if (headerLength >= kIvfFileHeaderMin && headerLength <= size) {
      data += headerLength;
      size -= headerLength;
      if (!state.ivfSeen) {
        state.ivfSeen = true;
        logLine("codec", "AV1 VA-API encoder wraps its output in IVF - stripping the framing");
      }
    }
  }
  // An IVF frame header is 12 bytes and opens with the payload length, so 1012 bytes whose first
  // four read 1000 lose 12. Asking for an exact match keeps bare OBU data from being cut.
  if (state.ivfSeen && size >= kIvfFrameHeader && le32(data) == size - kIvfFrameHeader) {
    data += kIvfFrameHeader;
    size -= kIvfFrameHeader;
  }
  const std::vector<std::uint8_t> asIs(data, data + size);
  std::vector<Av1ObuInfo> obus;
  if (!keyframe || !parseAv1Obus(data, size, obus)) return asIs;

  std::size_t insertAt = 0;
  for (const Av1ObuInfo& obu : obus) {
    if (obu.type == kAv1ObuSequenceHeader) {
      // The keyframe's own header refreshes the cache.
      state.sequenceHeader = extractAv1SequenceHeader(data, size);
      return asIs;
    }
    // A temporal delimiter has to stay first in its unit: behind a 2-byte one insertAt is 2,
    // without one it stays 0.
    if (obu.type == kAv1ObuTemporalDelimiter && obu.offset == 0) insertAt = obu.totalSize;
    if (obu.type == kAv1ObuFrameHeader || obu.type == kAv1ObuFrame) break;
  }
  if (state.sequenceHeader.empty() && typeSequenceHeader) {
    std::vector<std::uint8_t> blob = typeSequenceHeader();
    std::size_t skip = 0;
    // A configuration record has 4 bytes ahead of its OBUs; a blob without the marker is parsed
    // from its first byte.
    if (blob.size() > 4 && blob[0] == kAv1ConfigRecordMarker) skip = 4;
    if (blob.size() > skip)
      state.sequenceHeader = extractAv1SequenceHeader(blob.data() + skip, blob.size() - skip);
  }
  if (state.sequenceHeader.empty()) {
    if (!state.warnedNoSequenceHeader) {
      state.warnedNoSequenceHeader = true;
      logLine("codec",
              "AV1 VA-API encoder keyframe has no sequence header and none is available to "
              "insert - a late-joining wall may not decode");
    }
    return asIs;
  }
  std::vector<std::uint8_t> out;
  out.reserve(size + state.sequenceHeader.size());
  out.insert(out.end(), data, data + insertAt);
  out.insert(out.end(), state.sequenceHeader.begin(), state.sequenceHeader.end());
  out.insert(out.end(), data + insertAt, data + size);
  return out;
}

std::vector<std::uint8_t> h264KeyframeWithSequenceHeader(
    const std::uint8_t* data, std::size_t size, const std::vector<std::uint8_t>& sequenceHeader) {
  for (std::size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const int type = data[i + 3] & 0x1F;
    if (type == 7) return std::vector<std::uint8_t>(data, data + size);
    if (type == 1 || type == 5) break;
    // With the loop's own ++i this lands on the NAL header byte, past the start code just read.
    i += 2;
  }
  std::vector<std::uint8_t> out(sequenceHeader);
  out.insert(out.end(), data, data + size);
  return out;
}

}  // namespace halvit
