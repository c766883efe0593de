#include "media/video_file_capture.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <vector>

#include "diagnostics/log.h"
#include "media/av1_passthrough_check.h"
#include "media/av1_temporal_units.h"
#include "media/bounded_thread.h"
#include "media/damaged_units.h"
#include "media/file_figures.h"
#include "media/file_audio_source.h"
#include "media/first_frame_decode.h"
#include "media/h264_access_units.h"
#include "media/nv12_rotation.h"
#include "media/picture_size_changes.h"
#include "media/playback_clock.h"
#include "media/source_reader.h"
#include "media/video_file_text.h"

namespace halvit {
namespace {

constexpr std::int64_t kStartLeadUs = 150000;      // time 0 plays this long after the open
constexpr std::int64_t kLateShiftUs = 500000;      // later than this moves the timeline
constexpr std::int64_t kLoopLineEveryUs = 600000000;  // one loop line per 10 minutes
// How often a file waiting for its stream offers its first unit again.
constexpr std::int64_t kOfferEveryUs = 100000;

// The preview of a passed-through file, written by the preview thread.
struct Preview {
  std::mutex mutex;
  std::vector<std::uint8_t> frame;  // 32-bit pixels
  int width = 0;
  int height = 0;
};

// One start's playback: its threads hold it, so a thread that stop had to
// leave behind never touches the capture or a later run.
struct Run {
  std::string path;
  std::string fileName;
  bool passthrough = false;
  bool av1 = false;
  bool startWhenSent = false;  // passed through: time 0 plays when the first unit has gone out
  std::shared_ptr<PlaybackClock> clock;
  std::atomic<bool> running{true};
  std::atomic<int> width{0};
  std::atomic<int> height{0};
  std::atomic<int> fps{30};
  // Set by the open, before the first frame; read on the video thread.
  int rotation = 0;  // clockwise degrees the file asks for
  bool mirrored = false;  // and a mirror after the turn
  VideoColour colour;
  // Where the picture lies in a frame it was padded into; whole otherwise.
  PictureArea pictureArea;
  std::atomic<int> startFailureCode{static_cast<int>(CaptureStartFailure::Generic)};
  std::mutex paceMutex;
  std::condition_variable paceCondition;
  // Callbacks run under deliveryMutex and only while the run is not abandoned:
  // once stop has returned none is called again.
  std::mutex deliveryMutex;
  bool abandoned = false;
  Nv12FrameCallback nv12Callback;
  EncodedFrameCallback encodedCallback;
  EndedCallback endedCallback;
  ContentStateCallback contentStateCallback;
  // Stalled once the file is lost: the wall is told the picture stopped,
  // instead of "live" over its last frame.
  std::atomic<ContentState> contentState{ContentState::Live};
};

// What the video thread decodes or passes through.
struct Playback {
  std::unique_ptr<os::MediaReader> reader;
  int stream = -1;
  // The stored size of passed-through units; the run's size is the picture
  // turned upright.
  int decodedWidth = 0;
  int decodedHeight = 0;
  // Decoded pictures: the decode size, the picture turned upright, and the
  // frame it is padded into.
  os::PictureFit picture;
  // The frame rate, and where the file says the track ends (0 when it does
  // not): a last picture whose length the file does not give lasts until
  // then, or a frame.
  double frameRate = 0;
  std::int64_t trackEndUs = 0;
  std::int64_t fileBytes = 0;  // the file's size when it was opened
  H264Framing h264;
  Av1SequenceHeaderStore av1;
};

// The transfer the wall is told for a picture of `transfer` (an H.273 code).
// FFmpeg shows a picture's values as they are, whatever transfer it names; a
// browser converts from the one it is told, so a picture named BT.470 B/G
// (gamma 2.8) would come out darker there (50% grey at 106 of 255). Curves
// outside the BT.709 family, sRGB and the high-dynamic-range ones are told
// as BT.709, which a receiver shows as it is.
int shownTransfer(int transfer) {
  switch (transfer) {
    case 4:   // BT.470 M, gamma 2.2
    case 5:   // BT.470 B/G, gamma 2.8
    case 7:   // SMPTE 240M
    case 8:   // linear
    case 9:   // logarithmic, 100:1
    case 10:  // logarithmic, 316:1
    case 11:  // IEC 61966-2-4
    case 12:  // BT.1361
    case 17:  // SMPTE ST 428
      return 1;
    default:
      return transfer;
  }
}

bool openForPlayback(Run& run, Playback& playback) {
  const os::HRESULT opened = openSourceReader(run.path, playback.reader,
                                              [&run] { return !run.running.load(); });
  if (os::failed(opened)) {
    if (run.running)
      logLine("warn", "video file: cannot open '" + run.fileName + "': " + hresultText(opened));
    run.startFailureCode = static_cast<int>(CaptureStartFailure::NotFound);
    return false;
  }
  os::MediaReader& reader = *playback.reader;
  reader.deselectAll();
  playback.stream = reader.defaultStream(os::MediaKind::video);
  if (playback.stream < 0) {
    run.startFailureCode = static_cast<int>(CaptureStartFailure::NoFormat);
    return false;
  }
  const os::MediaStreamInfo& info = reader.streams()[playback.stream];
  int width = info.width;
  int height = info.height;
  playback.frameRate = info.frameRate;
  playback.trackEndUs = info.endUs;
  playback.fileBytes = info.fileBytes;
  if (info.frameRate > 0) run.fps = std::max(1, static_cast<int>(std::lround(info.frameRate)));
  run.rotation = info.rotation;
  run.mirrored = info.mirrored;
  const os::PictureColour colour = os::nv12ColourOf(info);
  run.colour = {colour.primaries, shownTransfer(colour.transfer), colour.matrix, false};

  if (run.passthrough) {
    const bool sameCodec = run.av1 ? info.codec == "av1" : info.codec == "h264";
    // The wall is told only quarter turns: a mirror needs the picture itself
    // turned, which only a live encode does.
    if (run.mirrored) {
      logLine("warn", "video file: '" + run.fileName +
                          "' asks to be shown mirrored - cannot pass it through");
      run.startFailureCode = static_cast<int>(CaptureStartFailure::NoFormat);
      return false;
    }
    if (!sameCodec) {
      logLine("warn", "video file: '" + run.fileName + "' is no longer " +
                          (run.av1 ? "AV1" : "H.264") + " - cannot pass it through");
      run.startFailureCode = static_cast<int>(CaptureStartFailure::NoFormat);
      return false;
    }
    if (run.av1) {
      storeAv1ContainerHeader(playback.av1, info.codecPrivate);
    } else {
      const H264ParameterSets sets = parseH264SequenceHeader(info.codecPrivate);
      playback.h264.nalLengthSize = sets.nalLengthSize;
      playback.h264.parameterSets = sets.annexB;
    }
    if (os::failed(reader.selectCompressed(playback.stream, !run.av1))) {
      run.startFailureCode = static_cast<int>(CaptureStartFailure::NoFormat);
      return false;
    }
    // The wall decodes the file's own values, in the range they were stored in.
    run.colour.fullRange = info.fullRange;
    // Units keep their stored size; the capture's size is the one the wall
    // shows once it has turned them.
    playback.decodedWidth = width;
    playback.decodedHeight = height;
    if (run.rotation == 90 || run.rotation == 270) std::swap(width, height);
  } else {
    // Encoded with square pixels, so the wall keeps the picture's shape; a
    // side thinner than the encoders' smallest is padded to it with black.
    playback.picture =
        os::fitPicture(info.width, info.height, info.pixelAspectNum, info.pixelAspectDen,
                       info.rotation);
    os::VideoOutput output;
    output.format = os::PixelFormat::nv12;
    output.width = playback.picture.decodeWidth;
    output.height = playback.picture.decodeHeight;
    const os::HRESULT selected = reader.selectVideo(playback.stream, output);
    if (os::failed(selected)) {
      logLine("warn", "video file: no decoder for '" + run.fileName + "': " + hresultText(selected));
      run.startFailureCode = static_cast<int>(CaptureStartFailure::NoFormat);
      return false;
    }
    width = playback.picture.frameWidth;
    height = playback.picture.frameHeight;
    if (playback.picture.padded())
      run.pictureArea = {playback.picture.left, playback.picture.top,
                         playback.picture.pictureWidth, playback.picture.pictureHeight};
  }
  if (width <= 0 || height <= 0) return false;
  run.width = width;
  run.height = height;
  return true;
}

// How long a pass lasts whose picture runs from `pictureStartUs` to
// `pictureEndUs` (counted from the file's start): from the first track sent
// to the last, the sound counting while a reader plays it. Where the sound's
// end is not known yet, its reader, a second ahead of the moment played,
// gets there before the pass could end: waited for. -1 when stopped meanwhile.
std::int64_t passLengthUs(Run& run, std::int64_t pictureStartUs, std::int64_t pictureEndUs) {
  PlaybackClock& clock = *run.clock;
  std::unique_lock<std::mutex> lock(run.paceMutex);
  while (run.running && clock.soundReaders.load() > 0 && clock.soundEndUs.load() <= 0)
    run.paceCondition.wait_for(lock, std::chrono::milliseconds(10));
  if (!run.running) return -1;
  std::int64_t startUs = pictureStartUs;
  std::int64_t endUs = pictureEndUs;
  if (clock.soundReaders.load() > 0) {
    const std::int64_t soundEndUs = clock.soundEndUs.load();
    startUs = std::min(startUs, clock.soundStartUs.load());
    endUs = std::max(endUs, soundEndUs);
  }
  return std::max<std::int64_t>(saturatingSub(endUs, startUs), 1);
}

std::string playingTime(std::int64_t us) {
  const std::int64_t minutes = us / 60000000;
  return std::to_string(minutes / 1440) + "d " + std::to_string(minutes / 60 % 24) + "h " +
         std::to_string(minutes % 60) + "m";
}

// Says once a run what reading the file found damaged or missing: where,
// as soon as it is met, and whole at the end of the first pass that found
// anything.
class DamageReport {
 public:
  explicit DamageReport(const std::string& fileName) : fileName_(fileName) {}

  // After each read.
  void check(const os::MediaReader& reader) {
    if (metSaid_) return;
    const os::MediaDamage damage = withUnbuilt(reader);
    if (!damage.any()) return;
    metSaid_ = true;
    std::int64_t at = damage.firstFailureUs;
    for (const std::int64_t skip :
         {damage.video.firstSkipUs, damage.audio.firstSkipUs, damage.video.firstPatchedUs})
      if (skip >= 0 && (at < 0 || skip < at)) at = skip;
    if (at < 0) return;  // data that stops early is said at the pass's end
    logLine("warn", "video file: '" + fileName_ + "' is damaged at " +
                        formatFixed(static_cast<double>(at) / 1e6, 2) +
                        " s - what cannot be read is left out");
  }
  // A unit read whole that could not be made into one the wall takes.
  void unbuilt(std::int64_t atUs) {
    if (unbuilt_++ == 0) firstUnbuiltUs_ = atUs;
  }
  void passEnded(const os::MediaReader& reader, double fps) {
    const std::vector<std::string> texts = damageTexts(withUnbuilt(reader), fps);
    unbuilt_ = 0;
    firstUnbuiltUs_ = -1;
    if (passSaid_ || texts.empty()) return;
    passSaid_ = true;
    for (const std::string& text : texts) logLine("warn", "video file: '" + fileName_ + "': " + text);
  }

 private:
  os::MediaDamage withUnbuilt(const os::MediaReader& reader) const {
    os::MediaDamage damage = reader.damage();
    if (unbuilt_ > 0) {
      damage.failedReads += unbuilt_;
      if (damage.firstFailureUs < 0 || firstUnbuiltUs_ < damage.firstFailureUs)
        damage.firstFailureUs = firstUnbuiltUs_;
    }
    return damage;
  }

  std::int64_t unbuilt_ = 0;  // this pass's
  std::int64_t firstUnbuiltUs_ = -1;
  std::string fileName_;
  bool metSaid_ = false;
  bool passSaid_ = false;
};

// Where the picture of a pass runs out: its last unit's end as the file
// gives it, else where the file says the track ends, else a frame at the
// track's rate after the last unit.
struct PictureEnd {
  std::int64_t lastUs = INT64_MIN;  // where the last unit starts
  std::int64_t endUs = INT64_MIN;   // the furthest a unit with a length reached

  void add(std::int64_t startUs, std::int64_t lengthUs) {
    lastUs = std::max(lastUs, startUs);
    if (lengthUs > 0) endUs = std::max(endUs, saturatingSub(startUs, -lengthUs));
  }
  std::int64_t at(std::int64_t trackEndUs, int fps) const {
    if (endUs > lastUs) return endUs;
    if (trackEndUs > lastUs) return trackEndUs;
    return saturatingSub(lastUs, -1000000 / std::max(fps, 1));
  }
};

// Offers a file's first unit to its stream, again every kOfferEveryUs, until
// the stream's encoder has sent it; false when stopped meanwhile.
bool offerUntilSent(Run& run, const std::shared_ptr<const EncodedAccessUnit>& unit) {
  std::int64_t offeredUs = INT64_MIN;
  std::unique_lock<std::mutex> lock(run.paceMutex);
  while (run.running) {
    if (unit->sent->load()) return true;
    const std::int64_t now = steadyNowUs();
    if (saturatingSub(now, offeredUs) >= kOfferEveryUs) {
      offeredUs = now;
      lock.unlock();
      {
        std::lock_guard<std::mutex> delivery(run.deliveryMutex);
        if (!run.abandoned && run.encodedCallback) run.encodedCallback(unit, now);
      }
      lock.lock();
      continue;
    }
    run.paceCondition.wait_for(lock, std::chrono::milliseconds(5));
  }
  return false;
}

void videoThreadMain(const std::shared_ptr<Run>& run,
                     const std::shared_ptr<std::promise<bool>>& opened) {
  ensureMediaFoundation();
  Playback playback;
  if (!openForPlayback(*run, playback)) {
    opened->set_value(false);
    return;
  }
  logLine("info", "video file: playing '" + run->fileName + "' " + std::to_string(run->width) +
                      "x" + std::to_string(run->height) +
                      (run->passthrough ? (run->av1 ? " as passthrough AV1" : " as passthrough H.264")
                                        : " decoded for live encode"));
  PlaybackClock& clock = *run->clock;
  clock.passStartUs = 0;
  // A passed-through file whose stream cannot take it yet starts when it
  // can: the wall's first picture is then the file's first keyframe, not
  // the next one, and the sound waits with it (silent until the clock starts).
  bool waitingForSink = run->passthrough && run->startWhenSent;
  if (!waitingForSink) clock.startUs = steadyNowUs() + kStartLeadUs;
  opened->set_value(true);

  os::MediaReader& reader = *playback.reader;
  const int width = run->width;
  const int height = run->height;
  std::int64_t sequence = 0;
  std::int64_t pass = 0;
  std::int64_t loopOffsetUs = 0;
  std::int64_t minSampleUs = INT64_MAX;
  PictureEnd pictureEnd;
  std::int64_t delivered = 0;
  bool anyFrame = false;
  std::int64_t passFrames = 0;
  DamagedUnits damagedUnits;
  DamageReport damage(run->fileName);
  const os::MediaStreamInfo& videoInfo = reader.streams()[static_cast<std::size_t>(playback.stream)];
  PictureSizeChanges sizeChanges(playback.picture.decodeWidth, playback.picture.decodeHeight,
                                 videoInfo.pixelAspectNum, videoInfo.pixelAspectDen);
  const std::int64_t runStartUs = steadyNowUs();
  std::int64_t lastLoopLineUs = 0;
  // Sample times count from the file's own start, which a transport stream
  // puts where its clock happened to stand (1.4 s, ten minutes, just before
  // the 33-bit wrap); every pass plays from that start, as the sound does.
  const std::int64_t originUs = reader.startUs();
  os::MediaSample sample;
  os::MediaSample turned;
  os::MediaSample padded;
  std::vector<std::uint8_t> unit;

  while (run->running) {
    const os::ReadStatus status = reader.read(sample);
    if (status == os::ReadStatus::failed) {
      // A file that no longer reads at all is lost.
      if (damagedUnits.skip(reader)) {
        damage.check(reader);
        continue;
      }
      if (run->running)
        logLine("warn", "video file: read failed (" + hresultText(reader.lastError()) +
                            ") - source lost");
      break;
    }
    if (status == os::ReadStatus::endOfStream) {
      // A pass without frames after one with them: the file changed under
      // us (cut short, replaced); looping on would spin without a picture.
      if (!anyFrame || passFrames == 0) {
        logLine("warn", "video file: no frames in '" + run->fileName + "'");
        break;
      }
      damage.passEnded(reader, playback.frameRate);
      // A file cut shorter than it was opened (overwritten, on a disk that
      // went away) is lost: the library can spin for ever seeking in what is
      // left of it.
      struct stat file {};
      if (::stat(run->path.c_str(), &file) != 0 || file.st_size < playback.fileBytes) {
        logLine("warn", "video file: '" + run->fileName + "' was cut short while playing - source lost");
        break;
      }
      passFrames = 0;
      // The picture runs out where its last frame ends, at that frame's own
      // length; the end the file gives is on its own clock, which says
      // nothing once the reader played on over a jump of it.
      const std::int64_t endUs = pictureEnd.at(
          reader.timelineShiftUs() == 0 ? playback.trackEndUs : 0, run->fps.load());
      if (os::failed(reader.seek(0))) {
        logLine("warn", "video file: could not seek back to the start - source lost");
        break;
      }
      const std::int64_t lengthUs = passLengthUs(*run, minSampleUs, endUs);
      if (lengthUs < 0) break;
      const std::int64_t now = steadyNowUs();
      if (pass == 0 || now - lastLoopLineUs >= kLoopLineEveryUs) {
        lastLoopLineUs = now;
        logLine("info", "video file: '" + run->fileName + "' looped - pass " +
                            std::to_string(pass + 2) + ", playing for " +
                            playingTime(now - runStartUs) + ", " + std::to_string(delivered) +
                            " frames delivered");
      }
      ++pass;
      loopOffsetUs += lengthUs;
      clock.passStartUs = loopOffsetUs;
      continue;
    }
    if (status != os::ReadStatus::sample || sample.stream != playback.stream) continue;
    damagedUnits.read();
    damage.check(reader);
    // What an edit list leaves out is never shown: a shown picture that
    // needs it is not passed through (the probe says so), and decoded it
    // never comes out.
    if (sample.discard) continue;

    const std::int64_t sampleUs = saturatingSub(sample.timeUs, originUs);
    minSampleUs = std::min(minSampleUs, sampleUs);
    pictureEnd.add(sampleUs, sample.durationUs);

    // Passed through, the unit the wall decodes is built before it is due.
    std::shared_ptr<EncodedAccessUnit> encoded;
    if (run->passthrough) {
      bool keyframe = false;
      const bool built =
          !sample.data.empty() &&
          (run->av1 ? playback.av1.buildTemporalUnit(sample.data.data(), sample.data.size(), unit,
                                                     keyframe)
                    : playback.h264.buildAccessUnit(sample.data.data(), sample.data.size(), unit,
                                                    keyframe));
      if (!built) {
        damage.unbuilt(sampleUs);
        damage.check(reader);
        continue;
      }
      if (unit.empty()) continue;  // nothing the wall decodes (padding alone)
      encoded = std::make_shared<EncodedAccessUnit>();
      encoded->data = std::move(unit);
      unit.clear();
      encoded->width = playback.decodedWidth;
      encoded->height = playback.decodedHeight;
      encoded->keyframe = keyframe;
      encoded->sequence = sequence++;
      encoded->rotation = run->rotation;
      encoded->colour = run->colour;
    }
    if (waitingForSink) {
      const std::int64_t offeredUs = steadyNowUs();
      encoded->sent = std::make_shared<std::atomic<bool>>(false);
      if (!offerUntilSent(*run, encoded)) break;
      waitingForSink = false;
      // The first unit plays as it goes out, and the file's time with it.
      clock.startUs = steadyNowUs() - sampleUs;
      logLine("info", "video file: '" + run->fileName + "' starts: its stream took the first picture " +
                          std::to_string((steadyNowUs() - offeredUs) / 1000) + " ms after it was offered");
      ++delivered;
      ++passFrames;
      anyFrame = true;
      continue;
    }

    const std::int64_t due = sampleUs + clock.startUs + loopOffsetUs;
    {
      std::unique_lock<std::mutex> lock(run->paceMutex);
      const auto dueAt =
          std::chrono::steady_clock::time_point(std::chrono::microseconds(due));
      while (run->running && steadyNowUs() < due) run->paceCondition.wait_until(lock, dueAt);
      if (!run->running) break;
    }
    const std::int64_t late = steadyNowUs() - due;
    // Far behind (a paused machine): move the whole timeline, sound included,
    // instead of rushing through the missed frames.
    if (late > kLateShiftUs) clock.startUs.fetch_add(late);

    if (run->passthrough) {
      std::lock_guard<std::mutex> lock(run->deliveryMutex);
      if (!run->abandoned && run->encodedCallback) run->encodedCallback(encoded, due);
    } else {
      if (const auto change = sizeChanges.next(sample.storedWidth, sample.storedHeight)) {
        const std::string frame = std::to_string(width) + "x" + std::to_string(height);
        logLine("info", "video file: '" + run->fileName + "' changes its picture size at " +
                            formatFixed(static_cast<double>(sampleUs) / 1e6, 2) + " s, from " +
                            std::to_string(change->fromWidth) + "x" +
                            std::to_string(change->fromHeight) + " to " +
                            std::to_string(change->toWidth) + "x" +
                            std::to_string(change->toHeight) +
                            (change->fills ? " - it fills the " + frame + " frame"
                                           : " - it keeps its shape in the " + frame +
                                                 " frame, with black around it"));
      }
      // A picture of another size than the one opened is skipped, never
      // read past its end.
      const os::MediaSample* picture =
          frameNv12(sample, playback.picture, run->rotation, run->mirrored, turned, padded);
      if (!picture || picture->width != width || picture->height != height) continue;
      const std::uint8_t* y = picture->data.data();
      std::lock_guard<std::mutex> lock(run->deliveryMutex);
      if (!run->abandoned && run->nv12Callback)
        run->nv12Callback(y, picture->stride, y + picture->uvOffset, picture->uvStride, width,
                          height, due);
    }
    ++delivered;
    ++passFrames;
    anyFrame = true;
  }

  // Ended by a failure, not by stop: the source is lost.
  std::lock_guard<std::mutex> lock(run->deliveryMutex);
  if (!run->running || run->abandoned) return;
  run->contentState = ContentState::Stalled;
  if (run->contentStateCallback) run->contentStateCallback(ContentState::Stalled);
  if (run->endedCallback) run->endedCallback();
}

class MfVideoFileCapture : public ICapture {
 public:
  MfVideoFileCapture(std::string path, std::string passthroughCodec, VideoFileCaptureLimits limits,
                     bool startWhenSent)
      : path_(std::move(path)),
        passthroughCodec_(std::move(passthroughCodec)),
        limits_(limits),
        startWhenSent_(startWhenSent),
        clock_(std::make_shared<PlaybackClock>()),
        preview_(std::make_shared<Preview>()) {}

  ~MfVideoFileCapture() override { stop(); }

  bool start() override {
    if (run_ && run_->running) return true;
    auto run = std::make_shared<Run>();
    run->path = path_;
    run->fileName = fileBaseName(path_);
    run->passthrough = !passthroughCodec_.empty();
    run->av1 = passthroughCodec_ == "av1";
    run->startWhenSent = startWhenSent_;
    run->clock = clock_;
    run->nv12Callback = nv12Callback_;
    run->encodedCallback = encodedCallback_;
    run->endedCallback = endedCallback_;
    run->contentStateCallback = contentStateCallback_;
    run_ = run;

    auto opened = std::make_shared<std::promise<bool>>();
    std::future<bool> openedResult = opened->get_future();
    if (!videoThread_.start([run, opened] { videoThreadMain(run, opened); })) {
      stop();
      return false;
    }
    if (run->passthrough) {
      std::shared_ptr<Preview> preview = preview_;
      const std::string path = path_;
      previewThread_.start([preview, path] {
        std::vector<std::uint8_t> pixels;
        int width = 0;
        int height = 0;
        if (!decodePreviewFrame(path, pixels, width, height)) return;
        std::lock_guard<std::mutex> lock(preview->mutex);
        preview->frame = std::move(pixels);
        preview->width = width;
        preview->height = height;
      });
    }
    if (openedResult.wait_for(limits_.openWait) != std::future_status::ready ||
        !openedResult.get()) {
      stop();
      return false;
    }
    return true;
  }

  void stop() override {
    const std::shared_ptr<Run> run = run_;
    if (!run) return;
    run->running = false;
    {
      std::lock_guard<std::mutex> lock(run->paceMutex);
    }
    run->paceCondition.notify_all();
    if (!videoThread_.joinWithin(limits_.stopWait))
      logLine("warn", "video file: playback of '" + run->fileName +
                          "' did not stop in time - left to end on its own");
    if (!previewThread_.joinWithin(limits_.stopWait))
      logLine("warn", "video file: the preview decode of '" + run->fileName +
                          "' did not stop in time - left to end on its own");
    std::lock_guard<std::mutex> lock(run->deliveryMutex);
    run->abandoned = true;
  }

  int startFailure() const override { return run_ ? run_->startFailureCode.load() : 1; }
  int width() const override { return run_ ? run_->width.load() : 0; }
  int height() const override { return run_ ? run_->height.load() : 0; }
  void setBgraCallback(BgraFrameCallback) override {}
  bool deliversNv12() const override { return passthroughCodec_.empty(); }
  void setNv12Callback(Nv12FrameCallback callback) override { nv12Callback_ = std::move(callback); }
  bool deliversEncoded() const override { return !passthroughCodec_.empty(); }
  void setEncodedCallback(EncodedFrameCallback callback) override {
    encodedCallback_ = std::move(callback);
  }
  void setEndedCallback(EndedCallback callback) override { endedCallback_ = std::move(callback); }
  void setContentStateCallback(ContentStateCallback callback) override {
    contentStateCallback_ = std::move(callback);
  }
  ContentState contentState() const override {
    return run_ ? run_->contentState.load() : ContentState::Live;
  }
  VideoColour nv12Colour() const override { return run_ ? run_->colour : VideoColour{}; }
  PictureArea nv12PictureArea() const override { return run_ ? run_->pictureArea : PictureArea{}; }

  std::unique_ptr<IAudioSource> createAudioSource() override {
    return MfFileAudioSource::create(path_, clock_, limits_.stopWait);
  }

  bool copyLatestFrame(std::vector<std::uint8_t>& pixels, int& width, int& height) override {
    std::lock_guard<std::mutex> lock(preview_->mutex);
    if (preview_->frame.empty()) return false;
    pixels = preview_->frame;
    width = preview_->width;
    height = preview_->height;
    return true;
  }

 private:
  const std::string path_;
  const std::string passthroughCodec_;
  const VideoFileCaptureLimits limits_;
  const bool startWhenSent_;
  const std::shared_ptr<PlaybackClock> clock_;
  const std::shared_ptr<Preview> preview_;
  Nv12FrameCallback nv12Callback_;
  EncodedFrameCallback encodedCallback_;
  EndedCallback endedCallback_;
  ContentStateCallback contentStateCallback_;
  std::shared_ptr<Run> run_;  // the latest start's
  BoundedThread videoThread_;
  BoundedThread previewThread_;
};

}  // namespace

std::unique_ptr<ICapture> openVideoFileCapture(std::string path, std::string passthroughCodec,
                                               VideoFileCaptureLimits limits, bool startWhenSent) {
  return std::make_unique<MfVideoFileCapture>(std::move(path), std::move(passthroughCodec), limits,
                                              startWhenSent);
}

}  // namespace halvit
