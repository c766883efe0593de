/*
 * Turns one input video into finished output files and fills a result for each. The codec text
 * picks the route: "av1" is opened, encoded to a partial path and finished within one function,
 * while other text becomes a one-job list for the H.264 route. That route merges the limits of its
 * jobs, runs a pass on the GPU if there is one, and may repeat it on the CPU. Progress and cancel
 * are handed down unchanged to whichever pass runs.
 */
#include "media/transcoder.h"

#include <algorithm>

#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "media/source_reader.h"
#include "media/transcode_av1.h"
#include "media/transcode_gpu.h"
#include "media/transcode_h264_pass.h"
#include "media/transcode_source.h"

namespace halvit {

namespace {

// AV1 always decodes into system memory, up to 8K.
TranscodeResult transcodeAv1File(const std::string& input, const std::string& output,
                                 const TranscodeProgress* progress,
                                 const std::atomic<bool>* cancel,
                                 const TranscodeOptions& options) {
  ensureMediaFoundation();
  TranscodeContext context;
  TranscodeResult result;
  if (!openTranscodeSource(input, true, options.maxLongSide, options.audio, nullptr, context,
                           result))
    return result;
  context.bitrate =
      transcodeTargetBitrate(context, context.width, context.height, options, kAv1BitsPerPixel);
  context.partialPath = partialOutputPath(output);
  // Clears whatever already lies at the partial path before encoding starts.
  deleteTranscodeFile(context.partialPath);

  // Stands in for a null pointer, so one test of `report` covers both a missing and an empty
  // callback. Being static, it outlives the reference bound to it.
  static const TranscodeProgress kNone;
  const TranscodeProgress& report = progress ? *progress : kNone;
  std::uint64_t frames = 0;
  const bool written = transcodeToAv1(context, report, cancel, result, frames);
  context.reader.reset();

  // The encoder's notes are set aside because the next assignment overwrites them; they are then
  // appended after the notes about the source.
  std::vector<std::string> pathNotes = std::move(result.notes);
  result.notes = collectTranscodeNotes(context, context.picture, {});
  result.notes.insert(result.notes.end(), pathNotes.begin(), pathNotes.end());

  if (written && !result.canceled && result.error.empty()) {
    if (finishTranscodeOutput(context, output, context.partialPath, frames, context.bitrate,
                              result)) {
      // Completion is reported only once the output has been finished, so a failure there never
      // shows as 1.0.
      if (report) report(1.0);
      result.ok = true;
    }
    return result;
  }
  deleteTranscodeFile(context.partialPath);
  // The general message fills in only when there was no cancel and no more specific error.
  if (!result.canceled && result.error.empty()) result.error = pageText("The file produced no frames.");
  result.ok = false;
  return result;
}

}  // namespace

TranscodeResult transcodeVideoFile(const std::string& input, const std::string& output,
                                   const std::string& codec, const TranscodeProgress* progress,
                                   const std::atomic<bool>* cancel) {
  return transcodeWithOptions(input, output, codec, progress, cancel, TranscodeOptions{});
}

TranscodeResult transcodeWithOptions(const std::string& input, const std::string& output,
                                     const std::string& codec, const TranscodeProgress* progress,
                                     const std::atomic<bool>* cancel,
                                     const TranscodeOptions& options) {
  if (codec == "av1") return transcodeAv1File(input, output, progress, cancel, options);
  std::vector<TranscodeResult> results =
      transcodeH264(input, {TranscodeJob{output, options}}, progress, cancel);
  // One job went in, so there is exactly one result to take.
  return results.front();
}

void combineTranscodeLimits(const std::vector<TranscodeJob>& jobs, int* maxLongSide, bool* audio) {
  *maxLongSide = 0;
  for (const TranscodeJob& job : jobs) {
    if (job.options.maxLongSide < 1) {
      *maxLongSide = 0;
      // Stops here so a later job cannot raise the limit again: long sides 1280, 0, 1920 give 0,
      // while 1280, 1920 give 1920.
      break;
    }
    *maxLongSide = std::max(*maxLongSide, job.options.maxLongSide);
  }
  *audio = false;
  for (const TranscodeJob& job : jobs) *audio = *audio || job.options.audio;
}

std::vector<TranscodeResult> transcodeH264(const std::string& input,
                                           const std::vector<TranscodeJob>& jobs,
                                           const TranscodeProgress* progress,
                                           const std::atomic<bool>* cancel) {
  ensureMediaFoundation();
  std::vector<TranscodeResult> results(jobs.size());
  // Later code reads the first result, which needs at least one job.
  if (jobs.empty()) return results;
  int maxLongSide = 0;
  bool audio = false;
  combineTranscodeLimits(jobs, &maxLongSide, &audio);
  static const TranscodeProgress kNone;
  const TranscodeProgress& report = progress ? *progress : kNone;

  TranscodeGpu gpu = chooseTranscodeGpu();
  if (!gpu.deviceManager) {
    logLine("info", "transcode: no GPU to work on - decoding on the CPU");
    runH264Pass(jobs, results, input, maxLongSide, audio, report, cancel, nullptr);
    return results;
  }
  if (runH264Pass(jobs, results, input, maxLongSide, audio, report, cancel,
                  gpu.deviceManager.get()))
    return results;
  // A CPU pass would meet the same cancel or the same unwritable output, so it is not tried.
  if (results.front().canceled || results.front().outputNotWritable) return results;
  logLine("warn", "transcode: on the GPU '" + gpu.name + "' failed (" + results.front().error +
                      ") - again on the CPU");
  gpu.release();
  // Starts the second pass from blank results, so no error or note of the GPU attempt carries
  // over; the log line above has to read the error first.
  for (TranscodeResult& r : results) r = TranscodeResult{};
  runH264Pass(jobs, results, input, maxLongSide, audio, report, cancel, nullptr);
  return results;
}

}  // namespace halvit
