#include "media/transcode_read_loop.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "media/nv12_rotation.h"
#include "media/video_file_text.h"

namespace halvit {

namespace {

constexpr int kMaxEmptyReads = 10000;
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
  if (os::succeeded(hr) && context.hasAudio) hr = reader.selectAudio(context.audioStream);
  if (os::failed(hr)) {
    result.error = "Reading the file failed partway (" + hresultText(hr) + ").";
    return false;
  }

  std::optional<std::int64_t> nextKeep;
  std::optional<std::int64_t> base;
  int emptyReads = 0;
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
      result.error = "Reading the file failed partway (" + hresultText(reader.lastError()) + ").";
      return false;
    }
    if (status == os::ReadStatus::endOfStream) return true;
    if (status == os::ReadStatus::noSample) {
      if (++emptyReads > kMaxEmptyReads) {
        result.error = "Reading the file stopped making progress partway.";
        return false;
      }
      continue;
    }
    emptyReads = 0;
    const std::int64_t raw = sample.timeUs * 10;
    if (!base) base = raw;
    const std::int64_t relative = std::max<std::int64_t>(0, raw - *base);

    if (sample.kind == os::MediaSample::Kind::audio) {
      if (context.hasAudio && sink.audio && !sink.audio(sample, relative)) return false;
      continue;
    }
    if (sample.kind != os::MediaSample::Kind::video) continue;
    if (context.frameStep > 1) {
      // The grid advances from its own last value, not from the kept frame.
      if (nextKeep && raw < *nextKeep) continue;
      nextKeep = (nextKeep ? *nextKeep : raw) + context.frameDuration;
    }
    const os::MediaSample* frame = &sample;
    if (context.sourceRotation != 0) {
      rotateNv12(sample, context.sourceRotation, turned);
      frame = &turned;
    }
    ++frames;
    if (!sink.video(*frame, relative)) return false;
    if (context.duration > 0 && progress) {
      const std::int64_t percent = std::clamp<std::int64_t>(raw * 100 / context.duration, 0, 99);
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
