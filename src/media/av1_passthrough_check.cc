/*
 * Judges whether a file's AV1 stream can be sent on unchanged and collects a page text for each
 * obstacle found. checkAv1Passthrough first seeds a local sequence header store from the
 * container, then lets the scan push samples through the store's buildTemporalUnit. That order
 * matters, because a header already in the store is not replaced by one from the samples. The
 * verdicts are drawn once the scan is over.
 */
#include "media/av1_passthrough_check.h"

#include "diagnostics/page_text.h"
#include "encode/av1_obu.h"

namespace halvit {

// An OBU header has its top bit clear, so a first byte of 0x81 cannot start a bare OBU and tells
// the two layouts apart.
void storeAv1ContainerHeader(Av1SequenceHeaderStore& store,
                             const std::vector<std::uint8_t>& codecPrivate) {
  // An av1C record: marker and version 1 in the first byte, OBUs from byte 4.
  const std::size_t start = codecPrivate.size() >= 5 && codecPrivate[0] == 0x81 ? 4 : 0;
  if (start >= codecPrivate.size()) return;
  std::vector<std::uint8_t> header =
      extractAv1SequenceHeader(codecPrivate.data() + start, codecPrivate.size() - start);
  // With no OBU in it the store stays as it was, and the scan can still take a header from the
  // samples.
  storeAv1SequenceHeader(store, std::move(header));
}

void scanAv1Samples(BitstreamScan& scan, os::MediaReader& reader, int stream,
                    Av1SequenceHeaderStore& store, std::vector<std::uint8_t>& output,
                    bool* hiddenFrames) {
  scanSamples(scan, reader, stream, false,
              [&](const std::uint8_t* data, std::size_t size, bool& keyframe) {
                // Returning false makes the scan clear bitstreamOk and stop; keyframe, read from
                // the frame header, replaces the container's flag.
                if (!store.buildTemporalUnit(data, size, output, keyframe)) return false;
                // Comes after buildTemporalUnit, which may have just filled store.info from this
                // same unit.
                if (hiddenFrames && !*hiddenFrames)
                  *hiddenFrames = av1TemporalUnitHasHiddenFrame(
                      data, size, store.info.reducedStillPictureHeader);
                return true;
              });
}

void checkAv1Passthrough(os::MediaReader& reader, const os::MediaStreamInfo& stream,
                         std::int64_t durationHns, VideoFileProbe& probe,
                         std::vector<std::string>& issues) {
  Av1SequenceHeaderStore store;
  storeAv1ContainerHeader(store, stream.codecPrivate);
  std::vector<std::uint8_t> output;
  BitstreamScan scan;
  bool hiddenFrames = false;
  scanAv1Samples(scan, reader, stream.index, store, output, &hiddenFrames);

  const Av1SequenceInfo& info = store.info;
  if (info.valid) {
    probe.profile = av1ProfileName(info.seqProfile) +
                    (info.bitDepth == 8 ? "" : " " + std::to_string(info.bitDepth) + "-bit");
    probe.level = av1LevelName(info.seqLevelIdx);
  }
  // Sets probe.bFrames and, where it applies, probe.keyframeAtLeast, so it has to run before the
  // checks below that read them.
  const double interval = applyScanToProbe(scan, durationHns, probe);

  if (!scan.bitstreamOk || scan.count <= 0) {
    issues.push_back(
        pageText("The AV1 data in this file is packaged in a way this client cannot read."));
    return;
  }
  // Reports just the first mismatch: a High 10-bit stream gets the profile text alone. Main is
  // 4:2:0 or monochrome, so the last branch settles the chroma format.
  if (!info.valid) {
    issues.push_back(pageText("No AV1 sequence header was found."));
  } else if (info.seqProfile != 0) {
    issues.push_back(fillPageText("{profile} profile - the wall decodes AV1 Main (8-bit 4:2:0).",
                                  {{"profile", av1ProfileName(info.seqProfile)}}));
  } else if (info.bitDepth != 8) {
    issues.push_back(fillPageText("{bits}-bit video - the wall decodes 8-bit AV1.",
                                  {{"bits", std::to_string(info.bitDepth)}}));
  } else if (info.monochrome) {
    issues.push_back(pageText("Monochrome - the wall decodes AV1 in 4:2:0 color."));
  }
  if (probe.bFrames) {
    issues.push_back(
        pageText("Frames are stored out of display order, which a WebRTC stream cannot carry."));
  }
  // Offline encoders code frames ahead (alt-ref) and show them later from a
  // tiny unit; the wall's decoder stalls and asks for keyframes on them.
  if (hiddenFrames) {
    issues.push_back(
        pageText("Frames are coded ahead and shown later (alt-ref frames), which a WebRTC stream "
                 "cannot carry smoothly."));
  }
  addStartIssue(scan, pageText("Does not start with a keyframe."), issues);
  addKeyframeSpacingIssue(interval, probe, issues);
  addKeyframeLoadIssue(scan, issues);
}

}  // namespace halvit
