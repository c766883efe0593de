/*
 * Turns H.264 samples in either layout, length-prefixed or separated by start codes, into Annex B
 * access units. parseH264SequenceHeader yields the parameter sets and the prefix length that a
 * caller puts into H264Framing; buildAccessUnit then settles the layout on the first sample it can
 * split and keeps to it. The splitters copy nothing: they return offsets into the caller's buffer,
 * which must stay alive while the units are used.
 */
#include "media/h264_access_units.h"

#include <cstring>

namespace halvit {
namespace {

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

void appendWithStartCode(const std::uint8_t* data, std::size_t size,
                         std::vector<std::uint8_t>& out) {
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), data, data + size);
}

// One list of 16-bit-length-prefixed NAL units of an avcC record; false when
// an entry is empty or runs past the end.
bool readAvcNalList(const std::vector<std::uint8_t>& in, std::size_t& pos, int count,
                    H264ParameterSets& sets) {
  for (int i = 0; i < count; ++i) {
    if (pos + 2 > in.size()) return false;
    const std::size_t length = (static_cast<std::size_t>(in[pos]) << 8) | in[pos + 1];
    pos += 2;
    if (length == 0 || pos + length > in.size()) return false;
    appendWithStartCode(&in[pos], length, sets.annexB);
    // The low five bits of the header byte are the NAL unit type; 7 is an SPS, 8 a PPS and 5 an
    // IDR slice.
    if (sets.firstSps.empty() && (in[pos] & 0x1F) == 7) {
      sets.firstSps.assign(in.begin() + pos, in.begin() + pos + length);
    }
    pos += length;
  }
  return true;
}

}  // namespace

H264ParameterSets parseH264SequenceHeader(const std::vector<std::uint8_t>& header) {
  H264ParameterSets sets;
  if (header.empty()) return sets;
  // An avcC record opens with version 1, while an Annex B stream opens with a zero byte, so the
  // first byte tells them apart.
  if (header[0] == 1 && header.size() > 6) {
    // The field stores the prefix length minus one: 0xFF gives 3 + 1 = 4 bytes.
    sets.nalLengthSize = (header[4] & 3) + 1;
    std::size_t pos = 6;
    bool ok = readAvcNalList(header, pos, header[5] & 0x1F, sets);
    if (ok && pos < header.size()) {
      const int ppsCount = header[pos++];
      ok = readAvcNalList(header, pos, ppsCount, sets);
    }
    // One bad entry discards the sets already read too, so the caller gets the defaults and not
    // half a configuration.
    if (!ok) return H264ParameterSets{};
    return sets;
  }
  for (const NalUnitRef& unit : splitAnnexB(header.data(), header.size())) {
    if (unit.type != 7 && unit.type != 8) continue;
    appendWithStartCode(&header[unit.offset], unit.size, sets.annexB);
    if (unit.type == 7 && sets.firstSps.empty()) {
      sets.firstSps.assign(header.begin() + unit.offset, header.begin() + unit.offset + unit.size);
    }
  }
  return sets;
}

std::vector<NalUnitRef> splitAnnexB(const std::uint8_t* data, std::size_t size) {
  // Every start code ends in a 1 after two zeros, and emulation prevention
  // keeps that pattern out of the units, so memchr for the 1s finds them
  // without looking at each byte here. A zero before the two belongs to a
  // 4-byte start code.
  std::vector<NalUnitRef> units;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t begin = kNone;  // the open unit's first byte
  // Starting at index 2 guarantees that the two bytes before a hit exist.
  std::size_t pos = 2;
  while (pos < size) {
    const void* hit = std::memchr(data + pos, 1, size - pos);
    if (hit == nullptr) break;
    const std::size_t one = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
    pos = one + 1;
    if (data[one - 1] != 0 || data[one - 2] != 0) continue;
    std::size_t codeStart = one - 2;
    // For 00 00 00 01 67 the 1 is at index 3, codeStart moves from 1 to 0, and the next unit
    // begins at index 4.
    if (codeStart > 0 && data[codeStart - 1] == 0) --codeStart;
    if (begin != kNone && codeStart > begin)
      units.push_back({begin, codeStart - begin, static_cast<std::uint8_t>(data[begin] & 0x1F)});
    begin = one + 1;
  }
  if (begin != kNone && size > begin)
    units.push_back({begin, size - begin, static_cast<std::uint8_t>(data[begin] & 0x1F)});
  return units;
}

bool splitLengthPrefixed(const std::uint8_t* data, std::size_t size, int nalLengthSize,
                         std::vector<NalUnitRef>& out) {
  out.clear();
  if (nalLengthSize < 1) return false;
  const auto n = static_cast<std::size_t>(nalLengthSize);
  std::size_t pos = 0;
  while (pos < size) {
    if (n > size - pos) return false;
    std::size_t length = 0;
    for (std::size_t k = 0; k < n; ++k) length = (length << 8) | data[pos + k];
    pos += n;
    if (length == 0 || length > size - pos) return false;
    const std::uint8_t header = data[pos];
    const std::uint8_t type = header & 0x1F;
    // The top bit must be zero in a valid header, and only types 1 to 23 are accepted. This
    // strictness helps to reject data that is not length-prefixed.
    if ((header & 0x80) != 0 || type == 0 || type > 23) return false;
    out.push_back({pos, length, type});
    pos += length;
  }
  return !out.empty();
}

bool H264Framing::buildAccessUnit(const std::uint8_t* data, std::size_t size,
                                  std::vector<std::uint8_t>& out, bool& keyframe,
                                  std::vector<std::uint8_t>* firstSps) {
  keyframe = false;
  if (mode == 0) {
    // Prefixes are tried first because their lengths must add up exactly to the sample size, while
    // a start code can appear by chance: the 4-byte length 300 is 00 00 01 2C. The other way
    // round, 00 00 00 01 67 42 00 1F reads as a one-byte unit followed by an impossible length.
    if (splitLengthPrefixed(data, size, nalLengthSize, units_)) {
      mode = 2;
    } else {
      units_ = splitAnnexB(data, size);
      // The mode stays 0 here, so the next sample gets to decide.
      if (units_.empty()) return false;
      mode = 1;
    }
  } else if (mode == 1) {
    units_ = splitAnnexB(data, size);
  } else if (!splitLengthPrefixed(data, size, nalLengthSize, units_)) {
    return false;
  }
  bool ownSps = false;
  for (const NalUnitRef& unit : units_) {
    if (unit.type == 5) keyframe = true;
    if (unit.type == 7) {
      if (!ownSps && firstSps && firstSps->empty()) {
        firstSps->assign(data + unit.offset, data + unit.offset + unit.size);
      }
      ownSps = true;
    }
  }
  out.clear();
  out.reserve(size + parameterSets.size() + 16);
  // Parameter sets go ahead of the picture so that a decoder can start at this keyframe.
  if (keyframe && !ownSps) out.insert(out.end(), parameterSets.begin(), parameterSets.end());
  for (const NalUnitRef& unit : units_) {
    // A sample holding nothing but these types leaves the output empty and returns false.
    if (unit.type == 9 || unit.type == 12) continue;
    appendWithStartCode(data + unit.offset, unit.size, out);
  }
  return !out.empty();
}

std::string h264ProfileName(int profileIdc, int constraintByte) {
  switch (profileIdc) {
    case 66:
      // The flags count down from the top bit: 0x40 is constraint_set1_flag, 0x08 is set4 and 0x04
      // is set5.
      return (constraintByte & 0x40) ? "Constrained Baseline" : "Baseline";
    case 77:
      return "Main";
    case 88:
      return "Extended";
    case 100:
      if ((constraintByte & 0x08) && (constraintByte & 0x04)) return "Constrained High";
      if (constraintByte & 0x08) return "Progressive High";
      return "High";
    case 110:
      return "High 10";
    case 122:
      return "High 4:2:2";
    case 244:
      return "High 4:4:4";
    default:
      return "profile " + std::to_string(profileIdc);
  }
}

std::string h264LevelName(int levelIdc) {
  if (levelIdc <= 0) return {};
  if (levelIdc == 9) return "1b";
  // The value is ten times the level, so 42 becomes "4.2".
  return std::to_string(levelIdc / 10) + "." + std::to_string(levelIdc % 10);
}

}  // namespace halvit
