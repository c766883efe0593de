#include "media/transcode_read_loop.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "media/file_figures.h"
#include "media/nv12_rotation.h"
#include "media/video_file_text.h"

namespace halvit {

namespace {

constexpr int kMaxEmptyReads = 10000;
// Damaged units in a row after which the rest of the file counts as lost.
constexpr int kMaxDamagedInARow = 200;
constexpr std::int64_t kProgressEveryUs = 9999999;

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
  decode.width = context.width;
  decode.height = context.height;
  if (context.sourceRotation == 90 || context.sourceRotation == 270)
    std::swap(decode.width, decode.height);
  os::HRESULT hr = reader.selectVideo(context.videoStream, decode);
  if (os::succeeded(hr) && context.hasAudio) {
    os::AudioOutput audio;
    audio.sampleRate = context.audioSampleRate;
    audio.channels = context.audioChannels;
    hr = reader.selectAudio(context.audioStream, audio);
  }
  if (os::failed(hr)) {
    result.error = "Reading the file failed partway (" + mediaErrorText(hr) + ").";
    return false;
  }

  std::optional<std::int64_t> nextKeep;
  std::optional<std::int64_t> baseUs;
  int emptyReads = 0;
  int damagedInARow = 0;
  std::uint64_t damaged = 0;
  std::int64_t lastGoodUs = 0;  // from the first sample
  // Said once the read ends, when units could not be read.
  const auto noteDamage = [&] {
    if (damaged == 0) return;
    context.notes.push_back("The file ends early: " + std::to_string(damaged) +
                            " damaged or missing unit(s) after " +
                            formatFixed(static_cast<double>(lastGoodUs) / 1e6, 1) +
                            " s were left out.");
  };
  std::int64_t lastPercent = -1;
  std::int64_t lastReport = nowUs();
  os::MediaSample sample;
  os::MediaSample turned;
  for (;;) {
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
        ++damaged;
        if (++damagedInARow <= kMaxDamagedInARow) continue;
        noteDamage();
        return true;
      }
      result.error =
          "Reading the file failed partway (" + mediaErrorText(reader.lastError()) + ").";
      return false;
    }
    if (status == os::ReadStatus::endOfStream) {
      noteDamage();
      return true;
    }
    if (status == os::ReadStatus::noSample) {
      if (++emptyReads > kMaxEmptyReads) {
        result.error = "Reading the file stopped making progress partway.";
        return false;
      }
      continue;
    }
    emptyReads = 0;
    damagedInARow = 0;
    // Counted from the first sample in microseconds before the scale-up: a
    // file may start anywhere on the int64 line.
    if (!baseUs) baseUs = sample.timeUs;
    const std::int64_t raw = microsecondsToHns(saturatingSub(sample.timeUs, *baseUs));
    const std::int64_t relative = std::max<std::int64_t>(0, raw);
    lastGoodUs = std::max(lastGoodUs, relative / 10);

    if (sample.kind == os::MediaSample::Kind::audio) {
      if (context.hasAudio && sink.audio && !sink.audio(sample, relative)) return false;
      continue;
    }
    if (sample.kind != os::MediaSample::Kind::video) continue;
    if (context.frameStep > 1) {
      // The grid advances from its own last value, not from the kept frame.
      if (nextKeep && raw < *nextKeep) continue;
      const std::int64_t from = nextKeep ? *nextKeep : raw;
      nextKeep = saturatingSub(from, -context.frameDuration);
    }
    const os::MediaSample* frame = &sample;
    if (context.sourceRotation != 0) {
      if (!rotateNv12(sample, context.sourceRotation, turned)) {
        result.error = "A decoded picture did not have the size the file gives.";
        return false;
      }
      frame = &turned;
    }
    ++frames;
    if (!sink.video(*frame, relative)) return false;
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
