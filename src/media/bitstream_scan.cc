#include "media/bitstream_scan.h"

#include <algorithm>

#include "diagnostics/page_text.h"
#include "media/coded_picture_order.h"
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
  std::int64_t firstHiddenUs = 0;
  while (scan.count < kScanMaxSamples) {
    const os::ReadStatus status = reader.read(sample);
    if (status == os::ReadStatus::failed) {
      // Damage after the header: the unit is dropped and the scan goes on
      // (the reader keeps the account of it), as playback does.
      if (reader.lastError() == os::MF_E_INVALIDREQUEST && ++emptyReads <= kScanMaxEmptyReads)
        continue;
      return;
    }
    if (status == os::ReadStatus::endOfStream) {
      scan.reachedEnd = true;
      return;
    }
    if (status == os::ReadStatus::noSample) {
      if (++emptyReads > kScanMaxEmptyReads) return;
      continue;
    }
    bool keyframe = sample.keyframe;
    if (!build(sample.data.data(), sample.data.size(), keyframe)) {
      scan.bitstreamOk = false;
      return;
    }
    emptyReads = 0;
    if (sample.discard) {
      if (scan.count == 0) {
        if (scan.hiddenCount++ == 0) firstHiddenUs = sample.timeUs;
        scan.hiddenSpan = microsecondsToHns(saturatingSub(sample.timeUs, firstHiddenUs));
      }
      continue;
    }
    // Measured from the first sample: a file may start anywhere on the int64 line.
    if (scan.count == 0) {
      firstUs = sample.timeUs;
      if (scan.hiddenCount > 0)
        scan.hiddenSpan = microsecondsToHns(saturatingSub(sample.timeUs, firstHiddenUs));
      scan.tickNum = sample.tickNum;
      scan.tickDen = sample.tickDen;
    }
    const std::int64_t time = microsecondsToHns(saturatingSub(sample.timeUs, firstUs));
    if (scan.count == 0) {
      scan.startsWithKeyframe = keyframe;
      scan.firstTime = time;
      scan.lastTime = time;
    } else if (time < previous) {
      scan.outOfOrder = true;
    }
    if (keyframe) {
      scan.keyframeTimes.push_back(time);
      scan.keyframeTicks.push_back(sample.ticks);
      scan.keyframeBytes += static_cast<std::int64_t>(sample.data.size());
    }
    scan.lastTime = std::max(scan.lastTime, time);
    scan.totalBytes += static_cast<std::int64_t>(sample.data.size());
    ++scan.count;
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
  return applyScanTiming(scan, durationHns, probe);
}

double applyScanTiming(const BitstreamScan& scan, std::int64_t durationHns,
                       VideoFileProbe& probe) {
  const double span =
      scan.count > 1 ? static_cast<double>(saturatingSub(scan.lastTime, scan.firstTime)) / 1e7
                     : 0.0;
  if (scan.reachedEnd && scan.count > 1) {
    // The last picture plays for a frame too.
    const double played = span * scan.count / (scan.count - 1);
    if (durationHns > 0 && played * 1e7 > static_cast<double>(durationHns) && played < 1e9) {
      durationHns = static_cast<std::int64_t>(played * 1e7);
      probe.durationMs = std::max(probe.durationMs, durationHns / 10000);
    }
  }
  double interval = 0;
  if (scan.keyframeTicks.size() >= 2 && scan.tickNum > 0 && scan.tickDen > 0) {
    // In the file's own time base: a gap a fraction of a microsecond over a
    // limit is over it.
    std::int64_t widest = 0;
    for (std::size_t i = 1; i < scan.keyframeTicks.size(); ++i)
      widest = std::max(widest, saturatingSub(scan.keyframeTicks[i], scan.keyframeTicks[i - 1]));
    interval = static_cast<double>(widest) * scan.tickNum / scan.tickDen;
  } else if (scan.keyframeTimes.size() >= 2) {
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

void scanVideoTiming(os::MediaReader& reader, const os::MediaStreamInfo& stream,
                     std::int64_t durationHns, VideoFileProbe& probe) {
  CodedPictureOrder order(stream.codec);
  BitstreamScan scan;
  // The builder keeps the container's keyframe flag, which the scan passes in.
  scanSamples(scan, reader, stream.index, true,
              [&](const std::uint8_t* data, std::size_t size, bool&) {
                order.addSample(data, size);
                return true;
              });
  if (scan.count <= 0) return;
  applyScanTiming(scan, durationHns, probe);
  if (order.reordered()) probe.bFrames = true;
}

void addKeyframeSpacingIssue(double interval, const VideoFileProbe& probe,
                             std::vector<std::string>& issues) {
  if (interval <= kMaxKeyframeIntervalSec) return;
  const std::string seconds = formatAgainst(interval, kMaxKeyframeIntervalSec, 1);
  issues.push_back(
      probe.keyframeAtLeast
          ? fillPageText("Keyframes at least {seconds} s apart - a wall joining or recovering from "
                         "packet loss would wait that long (at most 5 s).",
                         {{"seconds", seconds}})
          : fillPageText("Keyframes {seconds} s apart - a wall joining or recovering from packet "
                         "loss would wait that long (at most 5 s).",
                         {{"seconds", seconds}}));
}

void addStartIssue(const BitstreamScan& scan, const std::string& plain,
                   std::vector<std::string>& issues) {
  if (scan.startsWithKeyframe) return;
  if (scan.hiddenCount == 0) {
    issues.push_back(plain);
    return;
  }
  issues.push_back(fillPageText(
      "An edit list hides the first {count} frame(s) ({seconds} s) and starts the picture "
      "between keyframes: passed through, the wall could start it only by showing them.",
      {{"count", std::to_string(scan.hiddenCount)},
       {"seconds", formatFixed(static_cast<double>(scan.hiddenSpan) / 1e7, 2)}}));
}

void addKeyframeLoadIssue(const BitstreamScan& scan, std::vector<std::string>& issues) {
  const std::size_t keys = scan.keyframeTimes.size();
  if (scan.count < 2 || keys < 2) return;
  // The samples' own span plus one frame: the time the scanned frames play.
  const double span = static_cast<double>(saturatingSub(scan.lastTime, scan.firstTime)) / 1e7 *
                      scan.count / (scan.count - 1);
  if (span < 1.0) return;
  const double spacing =
      static_cast<double>(saturatingSub(scan.keyframeTimes.back(), scan.keyframeTimes.front())) /
      1e7 / static_cast<double>(keys - 1);
  const double kbps = static_cast<double>(scan.keyframeBytes) * 8 / span / 1000;
  if (spacing > kDenseKeyframeSec || kbps <= kMaxKeyframeKbps) return;
  issues.push_back(fillPageText(
      "Keyframes every {seconds} s carry {mbps} Mbps - a wall falls behind decoding them and "
      "drops the frames that follow (at most 2.0 Mbps when they come more than twice a second).",
      {{"seconds", formatAgainst(spacing, kDenseKeyframeSec, 2)},
       {"mbps", formatAgainst(kbps / 1000, kMaxKeyframeKbps / 1000.0, 1)}}));
}

}  // namespace halvit
