#include "media/transcode_h264_pass.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "media/nv12_rotation.h"
#include "media/transcode_source.h"
#include "media/video_file_text.h"

namespace halvit {

namespace {

constexpr int kMaxEmptyReads = 10000;
constexpr std::int64_t kStuckEncoderUs = 2000000;
constexpr std::int64_t kProgressEveryUs = 9999999;

std::int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool canceled(const std::atomic<bool>* cancel) {
  return cancel && cancel->load(std::memory_order_relaxed);
}

// Waits while the encoder holds more than its share of frames; a stuck
// encoder holds the loop for at most about two seconds per frame.
void waitForEncoder(os::Mp4SinkWriter& writer, int stream, const std::atomic<bool>* cancel) {
  std::int64_t lastChange = nowUs();
  std::uint64_t lastEncoded = 0;
  bool first = true;
  while (!canceled(cancel)) {
    os::SinkWriterStatistics stats;
    if (os::failed(writer.GetStatistics(stream, &stats))) return;
    if (stats.samplesReceived <= stats.samplesEncoded + kEncoderQueueFrames) return;
    if (first || stats.samplesEncoded != lastEncoded) {
      lastEncoded = stats.samplesEncoded;
      if (!first) lastChange = nowUs();
      first = false;
    }
    if (nowUs() - lastChange > kStuckEncoderUs) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

bool pumpTranscodeSamples(TranscodeContext& context, const TranscodeProgress& progress,
                          const std::atomic<bool>* cancel, TranscodeResult& passResult,
                          std::vector<TranscodeOutput>& outputs, std::uint64_t& frames) {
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
    passResult.error = "Reading the file failed partway (" + hresultText(hr) + ").";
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
    if (canceled(cancel)) {
      passResult.canceled = true;
      return false;
    }
    const os::ReadStatus status = reader.read(sample);
    if (status == os::ReadStatus::failed) {
      passResult.error = "Reading the file failed partway (" + hresultText(reader.lastError()) + ").";
      return false;
    }
    if (status == os::ReadStatus::endOfStream) return true;
    if (status == os::ReadStatus::noSample) {
      if (++emptyReads > kMaxEmptyReads) {
        passResult.error = "Reading the file stopped making progress partway.";
        return false;
      }
      continue;
    }
    emptyReads = 0;
    const std::int64_t raw = sample.timeUs * 10;
    if (!base) base = raw;
    const std::int64_t relative = std::max<std::int64_t>(0, raw - *base);

    if (sample.kind == os::MediaSample::Kind::audio) {
      if (!writeAudioSample(outputs, passResult, sample, relative)) return false;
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
    for (TranscodeOutput& out : outputs) {
      if (!writeVideoSample(passResult, *out.writer, out.videoStreamIndex, *frame, relative,
                            context.frameDuration))
        return false;
    }
    for (TranscodeOutput& out : outputs) {
      if (canceled(cancel)) break;
      waitForEncoder(*out.writer, out.videoStreamIndex, cancel);
    }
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

bool failH264Pass(std::vector<TranscodeOutput>& outputs, TranscodeResult& passResult,
                  std::vector<TranscodeResult>& results) {
  for (TranscodeOutput& out : outputs) {
    out.writer.reset();
    deleteTranscodeFile(out.partialPath);
  }
  if (!passResult.canceled && passResult.error.empty())
    passResult.error = "The file produced no frames.";
  for (TranscodeResult& r : results) {
    r.ok = passResult.ok;
    r.canceled = passResult.canceled;
    r.outputNotWritable = passResult.outputNotWritable;
    r.error = passResult.error;
    r.notes = passResult.notes;
    r.keptPath.clear();
  }
  return false;
}

bool runH264Pass(const std::vector<TranscodeJob>& jobs, std::vector<TranscodeResult>& results,
                 const std::string& input, int maxLongSide, bool audio,
                 const TranscodeProgress& progress, const std::atomic<bool>* cancel,
                 os::DxgiDeviceManager* deviceManager) {
  TranscodeContext context;
  TranscodeResult passResult;
  std::vector<TranscodeOutput> outputs(jobs.size());
  if (!openTranscodeSource(input, false, maxLongSide, audio, deviceManager, context, passResult))
    return failH264Pass(outputs, passResult, results);

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    TranscodeOutput& out = outputs[i];
    fitOutputSize(context.sourceWidth, context.sourceHeight, false, jobs[i].options.maxLongSide,
                  &out.width, &out.height);
    out.width = std::min(out.width, context.width);
    out.height = std::min(out.height, context.height);
    out.bitrate = transcodeTargetBitrate(context, out.width, out.height, jobs[i].options,
                                         kH264BitsPerPixel);
    out.audio = jobs[i].options.audio && context.hasAudio;
    out.path = jobs[i].output;
    out.partialPath = partialOutputPath(out.path);
    deleteTranscodeFile(out.partialPath);
  }
  for (TranscodeOutput& out : outputs) {
    if (!openH264Output(context, out, deviceManager, passResult))
      return failH264Pass(outputs, passResult, results);
  }
  if (std::none_of(outputs.begin(), outputs.end(), [](const TranscodeOutput& o) { return o.audio; }))
    context.hasAudio = false;

  std::uint64_t frames = 0;
  if (!pumpTranscodeSamples(context, progress, cancel, passResult, outputs, frames) ||
      frames == 0) {
    context.reader.reset();
    return failH264Pass(outputs, passResult, results);
  }
  for (TranscodeOutput& out : outputs) {
    const os::HRESULT hr = out.writer->Finalize();
    out.writer.reset();
    if (os::failed(hr)) {
      passResult.error = "Finishing the output file failed (" + hresultText(hr) + ").";
      context.reader.reset();
      return failH264Pass(outputs, passResult, results);
    }
  }
  context.reader.reset();

  bool allInPlace = true;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    results[i] = TranscodeResult{};
    results[i].notes =
        collectTranscodeNotes(context, outputs[i].width, outputs[i].height, outputs[i].notes);
    results[i].ok = finishTranscodeOutput(context, outputs[i].path, outputs[i].partialPath, frames,
                                          outputs[i].bitrate, results[i]);
    allInPlace = allInPlace && results[i].ok;
  }
  // Done only when the files are where the caller asked for them.
  if (progress && allInPlace) progress(1.0);
  return true;
}

}  // namespace halvit
