#include "media/transcode_read_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "diagnostics/page_text.h"
#include "media/codec_names.h"
#include "media/damaged_units.h"
#include "media/file_figures.h"
#include "media/nv12_rotation.h"
#include "media/picture_size_changes.h"
#include "media/video_file_text.h"

namespace halvit {

namespace {

constexpr int kMaxEmptyReads = 10000;
constexpr std::int64_t kProgressEveryUs = 9999999;
// How far before the first sample read the file's start may lie and still
// count as where its tracks start; a start further away is not taken as one.
constexpr std::int64_t kMaxLeadUs = 10000000;

std::int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool transcodeCanceled(const std::atomic<bool>* cancel) {
  return cancel && cancel->load(std::memory_order_relaxed);
}

bool readTranscodeSamples(TranscodeContext& context, const TranscodeProgress& progress,
                          const std::atomic<bool>* cancel, TranscodeResult& result,
                          const TranscodeSampleSink& sink, std::uint64_t& frames) {
  os::MediaReader& reader = *context.reader;
  reader.deselectAll();
  os::VideoOutput decode;
  decode.format = os::PixelFormat::nv12;
  decode.width = context.picture.decodeWidth;
  decode.height = context.picture.decodeHeight;
  os::HRESULT hr = reader.selectVideo(context.videoStream, decode);
  if (os::succeeded(hr) && context.hasAudio) {
    os::AudioOutput audio;
    audio.sampleRate = context.audioSampleRate;
    audio.channels = context.audioChannels;
    hr = reader.selectAudio(context.audioStream, audio);
  }
  if (os::failed(hr)) {
    result.error =
        fillPageText("Reading the file failed partway ({detail}).", {{"detail", mediaErrorText(hr)}});
    return false;
  }

  std::optional<std::int64_t> nextKeep;
  std::optional<std::int64_t> baseUs;
  int emptyReads = 0;
  DamagedUnits damagedUnits;
  // Damage before any picture: the next units may still decode.
  DamagedUnits damagedBeforePicture;
  bool damageBeforePicture = false;
  const os::MediaStreamInfo& videoInfo =
      reader.streams()[static_cast<std::size_t>(context.videoStream)];
  // Said once the read ends: what the reader found damaged or missing.
  const auto noteDamage = [&] {
    const double fps = videoInfo.frameRate > 0 ? videoInfo.frameRate : context.fps;
    for (std::string& text : damageTexts(reader.damage(), fps))
      context.notes.push_back(std::move(text));
  };
  // Each change of the pictures' size, said once.
  PictureSizeChanges sizeChanges(context.picture.decodeWidth, context.picture.decodeHeight,
                                 videoInfo.pixelAspectNum, videoInfo.pixelAspectDen);
  std::int64_t lastPercent = -1;
  std::int64_t lastReport = nowUs();
  // Two sets of buffers, taken in turn by the pictures handed on: the last
  // one stays whole while the next is read, to be shown again.
  struct Buffers {
    os::MediaSample sample;
    os::MediaSample turned;
    os::MediaSample padded;
  };
  Buffers buffers[2];
  int current = 0;
  // A picture is held until the next one shows, as players hold it: where
  // the next comes more than a frame and a half at the output's rate later
  // (a slideshow, a still under a song, a recording that wrote nothing
  // while nothing moved), the held one is written again at that rate, so
  // the encoder's keyframes, every `gop` frames, come as often there as
  // anywhere. The last picture is held to its own end, and on while the
  // sound plays.
  const os::MediaSample* held = nullptr;
  std::int64_t heldAt = 0;      // where it was last written
  std::int64_t pictureEnd = 0;  // where the last picture ends, by its own length
  std::int64_t soundEnd = 0;
  const std::int64_t step = std::max<std::int64_t>(context.frameDuration, 1);
  const auto holdUntil = [&](std::int64_t until) {
    while (held && saturatingSub(until, heldAt) > step + step / 2) {
      heldAt += step;
      ++frames;
      if (!sink.video(*held, heldAt)) return false;
    }
    return true;
  };
  const auto finish = [&] {
    noteDamage();
    // Sound that outlasts the picture by less than a frame (an encoder's
    // padding) holds nothing more.
    return holdUntil(saturatingSub(soundEnd, pictureEnd) >= step ? soundEnd : pictureEnd);
  };
  for (;;) {
    os::MediaSample& sample = buffers[current].sample;
    if (transcodeCanceled(cancel)) {
      result.canceled = true;
      return false;
    }
    const os::ReadStatus status = reader.read(sample);
    if (status == os::ReadStatus::failed) {
      // A cut or damaged file: the unit is dropped and reading goes on, so
      // what decodes up to (and past) the damage is kept.
      const bool damage = reader.lastError() == os::MF_E_INVALIDREQUEST;
      if (damage && frames > 0) {
        if (damagedUnits.skip(reader)) continue;
        return finish();
      }
      damageBeforePicture = damageBeforePicture || damage;
      if (damagedBeforePicture.skip(reader)) continue;
      result.error = damage ? damagedTrackText(videoCodecName(videoInfo).name)
                            : fillPageText("Reading the file failed partway ({detail}).",
                                           {{"detail", mediaErrorText(reader.lastError())}});
      return false;
    }
    if (status == os::ReadStatus::endOfStream) {
      // Every unit of the picture was damaged: the track, not the machine.
      if (frames == 0 && damageBeforePicture) {
        result.error = damagedTrackText(videoCodecName(videoInfo).name);
        return false;
      }
      return finish();
    }
    if (status == os::ReadStatus::noSample) {
      if (++emptyReads > kMaxEmptyReads) {
        result.error = pageText("Reading the file stopped making progress partway.");
        return false;
      }
      continue;
    }
    emptyReads = 0;
    damagedUnits.read();
    // Counted from the file's start in microseconds before the scale-up: a
    // file may start anywhere on the int64 line. The first sample read may
    // be another track's: a sound that leads the picture (an encoder's
    // priming in a transport stream) keeps its lead when the container says
    // where the file starts.
    if (!baseUs) {
      baseUs = sample.timeUs;
      const std::int64_t lead = saturatingSub(sample.timeUs, reader.startUs());
      if (lead > 0 && lead <= kMaxLeadUs) baseUs = reader.startUs();
    }
    const std::int64_t raw = microsecondsToHns(saturatingSub(sample.timeUs, *baseUs));
    const std::int64_t relative = std::max<std::int64_t>(0, raw);
    if (sample.kind == os::MediaSample::Kind::video) {
      if (const auto change = sizeChanges.next(sample.storedWidth, sample.storedHeight))
        context.notes.push_back(sizeChangeText(*change, static_cast<double>(relative) / 1e7,
                                               context.picture.frameWidth,
                                               context.picture.frameHeight));
    }

    if (sample.kind == os::MediaSample::Kind::audio) {
      if (!context.hasAudio || !sink.audio) continue;
      if (!sink.audio(sample, relative)) return false;
      soundEnd = std::max(soundEnd, saturatingSub(relative, -microsecondsToHns(sample.durationUs)));
      continue;
    }
    if (sample.kind != os::MediaSample::Kind::video) continue;
    if (context.frameStep > 1) {
      // The grid advances from its own last value, not from the kept frame.
      if (nextKeep && raw < *nextKeep) continue;
      const std::int64_t from = nextKeep ? *nextKeep : raw;
      nextKeep = saturatingSub(from, -context.frameDuration);
    }
    const os::MediaSample* frame =
        frameNv12(sample, context.picture, context.sourceRotation, context.sourceMirror,
                  buffers[current].turned, buffers[current].padded);
    if (!frame) {
      result.error = pageText("A decoded picture did not have the size the file gives.");
      return false;
    }
    if (!holdUntil(relative)) return false;
    ++frames;
    if (!sink.video(*frame, relative)) return false;
    held = frame;
    heldAt = relative;
    pictureEnd =
        saturatingSub(relative, -microsecondsToHns(std::max<std::int64_t>(0, sample.durationUs)));
    current ^= 1;
    if (context.duration > 0 && progress) {
      const double done = static_cast<double>(raw) * 100 / static_cast<double>(context.duration);
      const std::int64_t percent = static_cast<std::int64_t>(std::clamp(done, 0.0, 99.0));
      const std::int64_t now = nowUs();
      if (percent != lastPercent || now - lastReport > kProgressEveryUs) {
        progress(static_cast<double>(percent) / 100.0);
        lastPercent = percent;
        lastReport = now;
      }
    }
  }
}

}  // namespace halvit
