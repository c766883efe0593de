/*
 * Judges whether a file's H.264 can be passed on without re-encoding. checkH264Passthrough sets up
 * the framing from the container's parameter sets, scans the samples through it while collecting
 * picture order, and then turns the findings into probe fields and issue texts. The scan must run
 * before the SPS is summarized, because a file that keeps its SPS only in the samples supplies it
 * during the scan. The return value speaks of decodability alone, so it can be true while issues
 * are listed.
 */
#include "media/h264_passthrough_check.h"

#include "common_video/h264/sps_parser.h"
#include "diagnostics/page_text.h"
#include "media/rbsp_bits.h"

namespace halvit {
namespace {

// Only these profiles store chroma_format_idc in the SPS. In the others a different field sits at
// that position, and 4:2:0 is implied.
bool hasChromaFormat(int profileIdc) {
  switch (profileIdc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool summarizeH264Sps(const std::vector<std::uint8_t>& sps, H264SpsSummary& out) {
  out = H264SpsSummary{};
  if (sps.size() <= 3) return false;
  out.profileIdc = sps[1];
  out.constraintByte = sps[2];
  out.levelIdc = sps[3];
  const auto parsed = webrtc::SpsParser::ParseSps(sps.data() + 1, sps.size() - 1);
  // Profile, constraints and level are already filled from fixed positions, so the summary is
  // still usable when the rest does not parse.
  if (!parsed) return true;
  out.frameMbsOnly = parsed->frame_mbs_only_flag != 0;
  if (hasChromaFormat(out.profileIdc)) {
    RbspBits reader(unescapeRbsp(sps.data() + 1, sps.size() - 1));
    // These reads only move the position forward; leaving one out would make chroma pick up the
    // wrong field.
    reader.bits(24);  // profile, constraints, level
    reader.ue();      // seq_parameter_set_id
    const std::uint32_t chroma = reader.ue();
    if (reader.ok()) out.chromaFormatIdc = static_cast<int>(chroma);
  }
  return true;
}

bool h264Decodable(const H264SpsSummary& sps) {
  switch (sps.profileIdc) {
    case 44: case 110: case 122: case 244:
      return false;
    default:
      return sps.chromaFormatIdc == 1;
  }
}

void scanH264Samples(BitstreamScan& scan, os::MediaReader& reader, int stream,
                     H264Framing& framing, std::vector<std::uint8_t>& output,
                     std::vector<std::uint8_t>& sps, H264PictureOrder& order) {
  scanSamples(scan, reader, stream, true,
              [&](const std::uint8_t* data, std::size_t size, bool& keyframe) {
                if (!framing.buildAccessUnit(data, size, output, keyframe, &sps)) return false;
                // The units are offsets into this sample's data, so they are handed on before the
                // next sample replaces them.
                for (const NalUnitRef& unit : framing.units())
                  order.add(data + unit.offset, unit.size);
                return true;
              });
}

bool checkH264Passthrough(os::MediaReader& reader, const os::MediaStreamInfo& stream,
                          std::int64_t durationHns, VideoFileProbe& probe,
                          std::vector<std::string>& issues) {
  const H264ParameterSets sets = parseH264SequenceHeader(stream.codecPrivate);
  H264Framing framing;
  framing.nalLengthSize = sets.nalLengthSize;
  framing.parameterSets = sets.annexB;
  std::vector<std::uint8_t> sps = sets.firstSps;
  std::vector<std::uint8_t> output;
  H264PictureOrder order;
  // Slice headers can be read only with their SPS and PPS, which the samples need not repeat, so
  // the container's sets go in first.
  for (const NalUnitRef& unit : splitAnnexB(sets.annexB.data(), sets.annexB.size()))
    order.add(sets.annexB.data() + unit.offset, unit.size);
  BitstreamScan scan;
  scanH264Samples(scan, reader, stream.index, framing, output, sps, order);

  H264SpsSummary summary;
  const bool haveSps = summarizeH264Sps(sps, summary);
  if (haveSps) {
    probe.profile = h264ProfileName(summary.profileIdc, summary.constraintByte);
    probe.level = h264LevelName(summary.levelIdc);
    if (!summary.frameMbsOnly) probe.interlaced = true;
  }
  const double interval = applyScanToProbe(scan, durationHns, probe);
  // Only ever sets the flag, so B-frames already found from the sample times are kept.
  if (order.reordered()) probe.bFrames = true;
  const bool decodable = !haveSps || h264Decodable(summary);

  // Without readable samples the remaining checks have nothing to go on, so this is the only issue
  // added.
  if (!scan.bitstreamOk || scan.count <= 0) {
    issues.push_back(
        pageText("The H.264 data in this file is packaged in a way this client cannot read."));
    return decodable;
  }
  if (!haveSps) {
    issues.push_back(pageText("No H.264 sequence header was found."));
  } else {
    const int p = summary.profileIdc;
    if (p == 66 || p == 77 || p == 100) {
      // Chroma is judged only within the accepted profiles; a 4:2:2 stream of profile 122 gets the
      // profile issue below and not both.
      if (summary.chromaFormatIdc != 1) {
        issues.push_back(pageText("Chroma is not 4:2:0 - the wall decodes 8-bit 4:2:0 only."));
      }
    } else {
      issues.push_back(fillPageText(
          "{profile} profile - the wall decodes H.264 Baseline, Main and High (8-bit 4:2:0).",
          {{"profile", probe.profile}}));
    }
    if (summary.levelIdc > 52) {
      issues.push_back(
          fillPageText("Level {level} - the wall decodes up to level 5.2.", {{"level", probe.level}}));
    }
  }
  if (probe.bFrames) issues.push_back(pageText("Uses B-frames, which a WebRTC stream cannot carry."));
  addStartIssue(scan, pageText("Does not start with a keyframe (IDR)."), issues);
  addKeyframeSpacingIssue(interval, probe, issues);
  addKeyframeLoadIssue(scan, issues);
  return decodable;
}

}  // namespace halvit
