/*
 * Walks a buffer of AV1 OBUs and writes single OBUs back with a size field. readAv1Obu decodes one
 * header into offsets and checks them against the buffer; the other readers loop on it, stepping
 * from the end of one payload to the next header. Payload bytes are copied only when an OBU is
 * appended to a vector.
 */
#include "encode/av1_obu.h"

namespace halvit {

bool readAv1Obu(const std::uint8_t* data, std::size_t size, std::size_t pos, Av1ObuInfo& obu) {
  const std::uint8_t header = data[pos];
  obu = Av1ObuInfo();
  // The header byte 0x0A (binary 00001010) gives type 1, no extension byte and a size field.
  obu.type = (header >> 3) & 0x0F;
  obu.offset = pos;
  obu.headerSize = (header & 0x04) ? 2 : 1;
  obu.hasSizeField = (header & 0x02) != 0;
  if (size - pos < static_cast<std::size_t>(obu.headerSize)) return false;
  std::size_t cursor = pos + static_cast<std::size_t>(obu.headerSize);
  if (obu.hasSizeField) {
    std::uint64_t value = 0;
    bool done = false;
    // LEB128: seven bits a byte, lowest first, the top bit meaning that more follow. The bytes
    // 0xFD 0x11 give 125 + (17 << 7) = 2301.
    for (int i = 0; i < 8; ++i) {
      if (cursor >= size) return false;
      const std::uint8_t byte = data[cursor++];
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (!(byte & 0x80)) {
        done = true;
        break;
      }
    }
    if (!done) return false;
    // Compared against what remains, so a 56-bit size cannot wrap an offset.
    if (size - cursor < value) return false;
    obu.payloadSize = static_cast<std::size_t>(value);
  } else {
    obu.payloadSize = size - cursor;
  }
  obu.payloadOffset = cursor;
  obu.totalSize = cursor + obu.payloadSize - pos;
  return true;
}

bool parseAv1Obus(const std::uint8_t* data, std::size_t size, std::vector<Av1ObuInfo>& out) {
  out.clear();
  if (size > 0 && data == nullptr) return false;
  std::size_t pos = 0;
  while (pos < size) {
    if (data[pos] & 0x80) return false;  // forbidden bit
    Av1ObuInfo obu;
    if (!readAv1Obu(data, size, pos, obu)) return false;
    out.push_back(obu);
    // Moves on by at least the header byte, even for an empty payload, so the walk ends.
    pos = obu.payloadOffset + obu.payloadSize;
  }
  return true;
}

std::string describeAv1Obus(const std::uint8_t* data, std::size_t size) {
  // The type is four bits wide, so it cannot index past these 16 names.
  static constexpr const char* kNames[16] = {"0",     "SEQ", "TD",    "FHDR", "TILES", "META",
                                             "FRAME", "RFHDR", "TLIST", "9",  "10",    "11",
                                             "12",    "13",  "14",    "PAD"};
  std::string text;
  std::size_t pos = 0;
  while (data && pos < size) {
    Av1ObuInfo obu;
    if (!readAv1Obu(data, size, pos, obu)) return text + " <bad size>";
    if (!obu.hasSizeField) text += " (no size field)";
    if (!text.empty()) text += ' ';
    text += kNames[obu.type];
    text += '(' + std::to_string(obu.payloadSize) + ')';
    pos = obu.payloadOffset + obu.payloadSize;
  }
  return text;
}

bool av1HasSequenceHeaderFirst(const std::uint8_t* data, std::size_t size, bool& parsed) {
  parsed = false;
  std::size_t pos = 0;
  while (data && pos < size) {
    Av1ObuInfo obu;
    if ((data[pos] & 0x80) || !readAv1Obu(data, size, pos, obu)) return false;
    if (obu.type == kAv1ObuSequenceHeader) {
      parsed = true;
      return true;
    }
    if (obu.type == kAv1ObuFrameHeader || obu.type == kAv1ObuFrame) {
      parsed = true;
      return false;
    }
    pos = obu.payloadOffset + obu.payloadSize;
  }
  // Reached when the buffer ends with neither met, and also for empty or null data.
  parsed = true;
  return false;
}

std::vector<std::uint8_t> extractAv1SequenceHeader(const std::uint8_t* data, std::size_t size) {
  std::vector<Av1ObuInfo> obus;
  std::vector<std::uint8_t> result;
  // The whole buffer must parse: a bad OBU after the sequence header still gives an empty result.
  if (!parseAv1Obus(data, size, obus)) return result;
  for (const Av1ObuInfo& obu : obus) {
    if (obu.type == kAv1ObuSequenceHeader) {
      appendAv1ObuWithSize(data, obu, result);
      break;
    }
  }
  return result;
}

// `data` must be the buffer `obu` was read from, and must not lie inside `out`, which may
// reallocate while it grows.
void appendAv1ObuWithSize(const std::uint8_t* data, const Av1ObuInfo& obu,
                          std::vector<std::uint8_t>& out) {
  out.push_back(static_cast<std::uint8_t>(data[obu.offset] | 0x02));
  if (obu.headerSize == 2) out.push_back(data[obu.offset + 1]);
  appendLeb128(obu.payloadSize, out);
  out.insert(out.end(), data + obu.payloadOffset, data + obu.payloadOffset + obu.payloadSize);
}

void appendLeb128(std::uint64_t value, std::vector<std::uint8_t>& out) {
  // 300 is written as 0xAC 0x02: the low seven bits with the top bit set, then 300 >> 7 = 2. Zero
  // still writes one byte.
  for (;;) {
    std::uint8_t byte = value & 0x7F;
    if (value > 127) byte |= 0x80;
    out.push_back(byte);
    if (value < 128) break;
    value >>= 7;
  }
}

}  // namespace halvit
