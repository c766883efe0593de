#include "media/bitstream_scan.h"

#include <algorithm>

#include "diagnostics/page_text.h"
#include "media/coded_picture_order.h"
#include "media/file_figures.h"
#include "media/video_file_text.h"

namespace halvit {

namespace {

// Follows which shown samples need hidden ones: those after a hidden sample
// up to the next keyframe, in the order they are read.
struct JoinCheck {
  bool hiddenSinceKey = false;
  bool startRun = false;  // the shown samples from the first up to a keyframe

  void hidden() { hiddenSinceKey = true; }
  // A shown sample at `time`; `first` for the first one shown. What the
  // first run needs is the start's (addStartIssue says it apart).
  void shown(BitstreamScan& scan, bool keyframe, std::int64_t time, bool first) {
    if (first) startRun = true;
    if (keyframe) {
      hiddenSinceKey = false;
      startRun = false;
      return;
    }
    if (startRun || !hiddenSinceKey) return;
    if (scan.joinCount++ == 0) scan.joinTime = time;
  }
};

// Reads samples into the scan until the stream ends, fails, or 3600
// samples or 30 s were read: how many units it read (hidden ones too), and
// the first shown one's time.
void readScanSamples(BitstreamScan& scan, os::MediaReader& reader, const SampleBuilder& build,
                     JoinCheck& joins, std::size_t& unitsRead, std::int64_t& firstUs) {
  os::MediaSample sample;
  int emptyReads = 0;
  std::int64_t previous = 0;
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
    ++unitsRead;
    if (sample.discard) {
      joins.hidden();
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
    joins.shown(scan, keyframe, time, scan.count == 0);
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
    if (scan.count == 0 || time >= scan.lastTime) {
      scan.lastTime = time;
      scan.lastDuration = microsecondsToHns(std::max<std::int64_t>(0, sample.durationUs));
    }
    scan.totalBytes += static_cast<std::int64_t>(sample.data.size());
    ++scan.count;
    previous = time;
    if (saturatingSub(time, scan.firstTime) >= kScanMaxSpanHns) return;
  }
}

}  // namespace

void scanSamples(BitstreamScan& scan, os::MediaReader& reader, int stream, bool annexB,
                 const SampleBuilder& build) {
  reader.deselectAll();
  if (os::failed(reader.selectCompressed(stream, annexB))) return;
  JoinCheck joins;
  std::size_t unitsRead = 0;
  std::int64_t firstUs = 0;
  readScanSamples(scan, reader, build, joins, unitsRead, firstUs);
  scan.timelineShift = microsecondsToHns(reader.timelineShiftUs());
  if (scan.reachedEnd || scan.count == 0) return;
  // Past what was read, the file's index still says which units are hidden
  // and which are keyframes: a part an edit list cuts to later is judged there.
  const std::vector<os::IndexedUnit> units = reader.indexedUnits(stream);
  const std::int64_t originUs = reader.startUs();
  for (std::size_t i = unitsRead; i < units.size(); ++i) {
    if (units[i].hidden) {
      joins.hidden();
      continue;
    }
    const std::int64_t atUs = saturatingSub(units[i].timeUs, saturatingSub(firstUs, originUs));
    joins.shown(scan, units[i].keyframe, microsecondsToHns(atUs), false);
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
  // A file whose clock jumps (the reader played on over it) gives its
  // length from its first time to its last: where the scan read it all,
  // what it read is the length; else the jumps read so far correct it.
  const bool shifted = scan.timelineShift != 0;
  if (shifted && durationHns > 0 && !scan.reachedEnd) {
    durationHns = std::max<std::int64_t>(0, saturatingSub(durationHns, -scan.timelineShift));
    probe.durationMs = durationHns / 10000;
  }
  if (scan.reachedEnd && scan.count > 0) {
    // The last picture plays its own length: where the file gives none, a
    // frame at the track's rate, else the average spacing.
    const double last = scan.lastDuration > 0 ? static_cast<double>(scan.lastDuration) / 1e7
                        : probe.fps > 0       ? 1 / probe.fps
                        : scan.count > 1      ? span / (scan.count - 1)
                                              : 0.0;
    const double played = span + last;
    if (shifted && played < 1e9) {
      durationHns = static_cast<std::int64_t>(played * 1e7);
      probe.durationMs = durationHns / 10000;
    } else if (durationHns > 0 && played * 1e7 > static_cast<double>(durationHns) && played < 1e9) {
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
  } else if (scan.reachedEnd && scan.keyframeTimes.empty() && scan.count > 0) {
    probe.noKeyframeShown = true;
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
  if (scan.startsWithKeyframe) {
  } else if (scan.hiddenCount == 0) {
    issues.push_back(plain);
  } else {
    issues.push_back(fillPageText(
        "An edit list hides the first {count} frame(s) ({seconds} s) and starts the picture "
        "between keyframes: passed through, the wall could start it only by showing them.",
        {{"count", std::to_string(scan.hiddenCount)},
         {"seconds", formatFixed(static_cast<double>(scan.hiddenSpan) / 1e7, 2)}}));
  }
  if (scan.joinCount > 0) {
    const double at = static_cast<double>(saturatingSub(scan.joinTime, scan.firstTime)) / 1e7;
    issues.push_back(fillPageText(
        "An edit list cuts at {at} s to a part that starts between keyframes: passed through, "
        "the wall could not decode {count} frame(s) that need frames the cut hides.",
        {{"at", formatFixed(at, 2)}, {"count", std::to_string(scan.joinCount)}}));
  }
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
