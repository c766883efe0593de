#include "media/bitstream_scan.h"

#include <algorithm>

#include "diagnostics/page_text.h"
#include "media/file_figures.h"
#include "media/video_file_text.h"

namespace halvit {

void scanSamples(BitstreamScan& scan, os::MediaReader& reader, int stream, bool annexB,
                 const SampleBuilder& build) {
  reader.deselectAll();
  if (os::failed(reader.selectCompressed(stream, annexB))) return;
  os::MediaSample sample;
  int emptyReads = 0;
  std::int64_t previous = 0;
  std::int64_t firstUs = 0;
  while (scan.count < kScanMaxSamples) {
    const os::ReadStatus status = reader.read(sample);
    if (status == os::ReadStatus::failed) return;
    if (status == os::ReadStatus::endOfStream) {
      scan.reachedEnd = true;
      return;
    }
    if (status == os::ReadStatus::noSample) {
      if (++emptyReads > kScanMaxEmptyReads) return;
      continue;
    }
    bool keyframe = false;
    if (!build(sample.data.data(), sample.data.size(), keyframe)) {
      scan.bitstreamOk = false;
      return;
    }
    // Measured from the first sample: a file may start anywhere on the int64 line.
    if (scan.count == 0) firstUs = sample.timeUs;
    const std::int64_t time = microsecondsToHns(saturatingSub(sample.timeUs, firstUs));
    if (scan.count == 0) {
      scan.startsWithKeyframe = keyframe;
      scan.firstTime = time;
      scan.lastTime = time;
    } else if (time < previous) {
      scan.outOfOrder = true;
    }
    if (keyframe) scan.keyframeTimes.push_back(time);
    scan.lastTime = std::max(scan.lastTime, time);
    scan.totalBytes += static_cast<std::int64_t>(sample.data.size());
    ++scan.count;
    emptyReads = 0;
    previous = time;
    if (saturatingSub(time, scan.firstTime) >= kScanMaxSpanHns) return;
  }
}

double applyScanToProbe(const BitstreamScan& scan, std::int64_t durationHns,
                        VideoFileProbe& probe) {
  const double span =
      scan.count > 1 ? static_cast<double>(saturatingSub(scan.lastTime, scan.firstTime)) / 1e7
                     : 0.0;
  if (probe.fps <= 0 && span > 0) probe.fps = (scan.count - 1) / span;
  if (span >= 1 || (probe.videoKbps <= 0 && span > 0)) {
    probe.videoKbps = kbpsFigure(static_cast<double>(scan.totalBytes) * 8 / span / 1000);
  }
  double interval = 0;
  if (scan.keyframeTimes.size() >= 2) {
    std::int64_t widest = 0;
    for (std::size_t i = 1; i < scan.keyframeTimes.size(); ++i) {
      widest = std::max(widest, saturatingSub(scan.keyframeTimes[i], scan.keyframeTimes[i - 1]));
    }
    interval = static_cast<double>(widest) / 1e7;
  } else if (scan.reachedEnd) {
    interval = durationHns > 0 ? durationHns / 1e7 : span;
  } else {
    interval = span;
    probe.keyframeAtLeast = true;
  }
  probe.keyframeIntervalSec = interval;
  probe.bFrames = scan.outOfOrder;
  return interval;
}

void addKeyframeSpacingIssue(double interval, const VideoFileProbe& probe,
                             std::vector<std::string>& issues) {
  if (interval <= 5.0) return;
  const std::string seconds = formatFixed(interval, 1);
  issues.push_back(
      probe.keyframeAtLeast
          ? fillPageText("Keyframes at least {seconds} s apart - a wall joining or recovering from "
                         "packet loss would wait that long (at most 5 s).",
                         {{"seconds", seconds}})
          : fillPageText("Keyframes {seconds} s apart - a wall joining or recovering from packet "
                         "loss would wait that long (at most 5 s).",
                         {{"seconds", seconds}}));
}

}  // namespace halvit
