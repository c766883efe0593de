#pragma once
// The scan of a video stream's first compressed samples that the H.264 and
// AV1 checks share, and the timing figures derived from it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/video_file_probe.h"
#include "os/media_reader.h"

namespace halvit {

// Times are in 100-ns units, counted from the first shown sample's. Samples
// an edit list hides are built (they are sent or decoded for those after
// them) but counted apart, never as what the file shows.
struct BitstreamScan {
  std::vector<std::int64_t> keyframeTimes;
  // The keyframes' times as the file holds them, in its own time base of
  // tickNum/tickDen seconds: spacing is judged on these, exactly.
  std::vector<std::int64_t> keyframeTicks;
  int tickNum = 1;
  int tickDen = 10000000;
  int hiddenCount = 0;      // samples hidden before the first shown one
  std::int64_t hiddenSpan = 0;  // from the first hidden sample to the first shown one
  // Shown samples after the first that need hidden ones to decode: an edit
  // list that cuts to a part starting between keyframes (where the first
  // such starts, and how many there are).
  int joinCount = 0;
  std::int64_t joinTime = -1;
  std::int64_t firstTime = -1;
  std::int64_t lastTime = 0;
  std::int64_t lastDuration = 0;  // the length the file gives the latest sample; 0 for none
  // How far a file whose clock jumps was moved to play on continuously,
  // over what the scan read (MediaReader::timelineShiftUs).
  std::int64_t timelineShift = 0;
  std::int64_t totalBytes = 0;
  std::int64_t keyframeBytes = 0;
  int count = 0;
  bool startsWithKeyframe = false;
  bool outOfOrder = false;  // some sample's time is below the one before it
  bool bitstreamOk = true;  // false once the builder failed on a sample
  bool reachedEnd = false;
};

// Turns one sample into the unit sent to the wall; false when it cannot.
// `keyframe` comes in as the container's flag for the sample.
using SampleBuilder =
    std::function<bool(const std::uint8_t* data, std::size_t size, bool& keyframe)>;

constexpr int kScanMaxSamples = 3600;
constexpr std::int64_t kScanMaxSpanHns = 300000000;  // 30 s
constexpr int kScanMaxEmptyReads = 10000;

// Reads the compressed samples of `stream` (as Annex B when `annexB`) through
// `build` until the stream ends, fails, or 3600 samples or 30 s were read.
void scanSamples(BitstreamScan& scan, os::MediaReader& reader, int stream, bool annexB,
                 const SampleBuilder& build);

// Fills fps (when the container gave none), the measured bitrate, the
// keyframe interval, `keyframeAtLeast` and `bFrames`; returns the interval in
// seconds.
double applyScanToProbe(const BitstreamScan& scan, std::int64_t durationHns,
                        VideoFileProbe& probe);
// The timing part of that alone: the keyframe interval, `keyframeAtLeast`
// and `bFrames`; and, when the scan read the whole track and found it
// longer than `durationHns` (a container's or track's length that lies
// short), the probe's length, in `durationMs`, from the pictures read.
double applyScanTiming(const BitstreamScan& scan, std::int64_t durationHns,
                       VideoFileProbe& probe);

// For a codec without a passthrough check: the keyframe interval from the
// container's keyframe flags, and B-frames from the sample times or, where
// the codec's bitstream says, from the samples themselves.
void scanVideoTiming(os::MediaReader& reader, const os::MediaStreamInfo& stream,
                     std::int64_t durationHns, VideoFileProbe& probe);

// Keyframes further apart than this keep a wall that joins, or recovers
// from loss, waiting too long.
constexpr double kMaxKeyframeIntervalSec = 5.0;

// The issue for keyframes more than kMaxKeyframeIntervalSec apart.
void addKeyframeSpacingIssue(double interval, const VideoFileProbe& probe,
                             std::vector<std::string>& issues);

// The issues for shown pictures that need hidden ones: a first picture
// that is no keyframe (`plain`, or where an edit list hides frames before
// it, that the wall could start only by showing them), and a later part an
// edit list cuts to between keyframes.
void addStartIssue(const BitstreamScan& scan, const std::string& plain,
                   std::vector<std::string>& issues);

// Keyframes that come more than twice a second and carry more than this, in
// kbit/s over the scanned time, arrive and decode too late at a browser wall
// for the frames behind them. A keyframe a second (the transcoder's own
// output) is left alone.
constexpr int kMaxKeyframeKbps = 2000;
constexpr double kDenseKeyframeSec = 0.5;

// The issue for such keyframes; none for less than a second of samples.
void addKeyframeLoadIssue(const BitstreamScan& scan, std::vector<std::string>& issues);

}  // namespace halvit
