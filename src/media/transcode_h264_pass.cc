/*
 * Decodes the input once and feeds every output from that one decode. `runH264Pass` fits each
 * output's picture, opens all writers, pumps the samples, finalizes all writers and only then
 * moves files to their final names. `pumpTranscodeSamples` supplies the two callbacks of the
 * shared read loop and slows it down when an encoder falls behind. Until the last writer is
 * finalized, any failure goes through `failH264Pass`, which discards all outputs together.
 */
#include "media/transcode_h264_pass.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "diagnostics/page_text.h"
#include "media/nv12_rotation.h"
#include "media/transcode_read_loop.h"
#include "media/transcode_source.h"
#include "media/video_file_text.h"

namespace halvit {

namespace {

// Two seconds in microseconds, the unit of `nowUs`.
constexpr std::int64_t kStuckEncoderUs = 2000000;

// The steady clock does not jump when the system time is set, which would upset the stuck test.
std::int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits while the encoder holds more than its share of frames; a stuck
// encoder holds the loop for at most about two seconds per frame.
void waitForEncoder(os::Mp4SinkWriter& writer, int stream, const std::atomic<bool>* cancel) {
  // Starts at entry, so an encoder that makes no progress at all also runs into the limit.
  std::int64_t lastChange = nowUs();
  std::uint64_t lastEncoded = 0;
  bool first = true;
  while (!transcodeCanceled(cancel)) {
    os::SinkWriterStatistics stats;
    if (os::failed(writer.GetStatistics(stream, &stats))) return;
    // With 100 frames encoded, 124 received is still within the share of 24; the 125th makes the
    // loop wait.
    if (stats.samplesReceived <= stats.samplesEncoded + kEncoderQueueFrames) return;
    // The first turn only records a starting count; after that, each change of the count restarts
    // the two seconds.
    if (first || stats.samplesEncoded != lastEncoded) {
      lastEncoded = stats.samplesEncoded;
      if (!first) lastChange = nowUs();
      first = false;
    }
    // Giving up is not an error: the frame is already written, and the next one waits afresh.
    if (nowUs() - lastChange > kStuckEncoderUs) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

bool pumpTranscodeSamples(TranscodeContext& context, const TranscodeProgress& progress,
                          const std::atomic<bool>* cancel, TranscodeResult& passResult,
                          std::vector<TranscodeOutput>& outputs, std::uint64_t& frames) {
  TranscodeSampleSink sink;
  sink.audio = [&](const os::MediaSample& sample, std::int64_t relative) {
    return writeAudioSample(outputs, passResult, sample, relative);
  };
  // Lives outside the callback so that its buffer serves every picture and every scaled output in
  // turn.
  os::MediaSample refitted;
  sink.video = [&](const os::MediaSample& frame, std::int64_t relative) {
    for (TranscodeOutput& out : outputs) {
      // An output of another size gets the picture scaled into its own frame.
      const bool own = out.width == context.width && out.height == context.height &&
                       out.picture.pictureWidth == context.picture.pictureWidth &&
                       out.picture.pictureHeight == context.picture.pictureHeight;
      // The frame size alone does not settle `own`, as the picture inside the frame may differ in
      // size; only a match in both skips the scaling.
      if (!own && !refitNv12(frame, context.picture, out.picture, refitted)) {
        passResult.error = pageText("A decoded picture did not have the size the file gives.");
        return false;
      }
      if (!writeVideoSample(passResult, *out.writer, out.videoStreamIndex, own ? frame : refitted,
                            relative, context.frameDuration))
        return false;
    }
    // All outputs get the picture before any is waited for, so the encoders work side by side.
    for (TranscodeOutput& out : outputs) {
      // Still returns true: the read loop checks the flag before its next read and marks the run
      // as canceled there.
      if (transcodeCanceled(cancel)) break;
      waitForEncoder(*out.writer, out.videoStreamIndex, cancel);
    }
    return true;
  };
  return readTranscodeSamples(context, progress, cancel, passResult, sink, frames);
}

bool failH264Pass(std::vector<TranscodeOutput>& outputs, TranscodeResult& passResult,
                  std::vector<TranscodeResult>& results) {
  for (TranscodeOutput& out : outputs) {
    // Releases the file before the delete.
    out.writer.reset();
    deleteTranscodeFile(out.partialPath);
  }
  // Covers a read that ended well without a picture. A canceled pass keeps its error empty.
  if (!passResult.canceled && passResult.error.empty())
    passResult.error = pageText("The file produced no frames.");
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

// `results` must hold at least as many entries as `jobs`; jobs, outputs and results share one
// index.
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
    // Never larger than the shared decode, which is fitted to the largest.
    out.picture = fitTranscodePicture(
        context.reader->streams()[static_cast<std::size_t>(context.videoStream)], false,
        jobs[i].options.maxLongSide);
    // If the shared decode is 1280x720 and this job's own fit gives 1920x1080, the output takes
    // the shared 1280x720 picture.
    if (out.picture.frameWidth > context.width || out.picture.frameHeight > context.height)
      out.picture = context.picture;
    out.width = out.picture.frameWidth;
    out.height = out.picture.frameHeight;
    out.bitrate = transcodeTargetBitrate(context, out.width, out.height, jobs[i].options,
                                         kH264BitsPerPixel);
    out.audio = jobs[i].options.audio && context.hasAudio;
    out.path = jobs[i].output;
    out.partialPath = partialOutputPath(out.path);
    // Clears a leftover under the same name before a writer is created there.
    deleteTranscodeFile(out.partialPath);
  }
  // A loop of its own, so every output has its partial path by the time a failure here cleans up
  // all of them.
  for (TranscodeOutput& out : outputs) {
    if (!openH264Output(context, out, deviceManager, passResult))
      return failH264Pass(outputs, passResult, results);
  }
  // Opening may have dropped the sound from each output. The read loop then leaves the audio
  // stream unselected instead of decoding it for nobody.
  if (std::none_of(outputs.begin(), outputs.end(), [](const TranscodeOutput& o) { return o.audio; }))
    context.hasAudio = false;

  std::uint64_t frames = 0;
  if (!pumpTranscodeSamples(context, progress, cancel, passResult, outputs, frames) ||
      frames == 0) {
    context.reader.reset();
    return failH264Pass(outputs, passResult, results);
  }
  // All writers are finalized before any file is moved, so a failure on the second output does not
  // leave the first one in place.
  for (TranscodeOutput& out : outputs) {
    const os::HRESULT hr = out.writer->Finalize();
    out.writer.reset();
    if (os::failed(hr)) {
      passResult.error =
          fillPageText("Finishing the output file failed ({detail}).", {{"detail", mediaErrorText(hr)}});
      context.reader.reset();
      return failH264Pass(outputs, passResult, results);
    }
  }
  // `context.reader` is null from here on, so the steps below have only the context's other
  // fields.
  context.reader.reset();

  bool allInPlace = true;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    results[i] = TranscodeResult{};
    results[i].notes =
        collectTranscodeNotes(context, outputs[i].picture, outputs[i].notes);
    results[i].ok = finishTranscodeOutput(context, outputs[i].path, outputs[i].partialPath, frames,
                                          outputs[i].bitrate, results[i]);
    // A file that fails to take its name does not stop the rest from being put in place.
    allInPlace = allInPlace && results[i].ok;
  }
  // Done only when the files are where the caller asked for them.
  if (progress && allInPlace) progress(1.0);
  return true;
}

}  // namespace halvit
