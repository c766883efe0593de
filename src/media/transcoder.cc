#include "media/transcoder.h"

#include <algorithm>

#include "diagnostics/log.h"
#include "media/source_reader.h"
#include "media/transcode_gpu.h"
#include "media/transcode_h264_pass.h"

namespace halvit {

TranscodeResult transcodeVideoFile(const std::string& input, const std::string& output,
                                   const std::string& codec, const TranscodeProgress* progress,
                                   const std::atomic<bool>* cancel) {
  return transcodeWithOptions(input, output, codec, progress, cancel, TranscodeOptions{});
}

TranscodeResult transcodeWithOptions(const std::string& input, const std::string& output,
                                     const std::string& codec, const TranscodeProgress* progress,
                                     const std::atomic<bool>* cancel,
                                     const TranscodeOptions& options) {
  if (codec == "av1") {
    // The AV1 path is not part of this build; nothing is read or written.
    TranscodeResult result;
    result.error = "AV1 transcoding is not available in this build.";
    return result;
  }
  std::vector<TranscodeResult> results =
      transcodeH264(input, {TranscodeJob{output, options}}, progress, cancel);
  return results.front();
}

void combineTranscodeLimits(const std::vector<TranscodeJob>& jobs, int* maxLongSide, bool* audio) {
  *maxLongSide = 0;
  for (const TranscodeJob& job : jobs) {
    if (job.options.maxLongSide < 1) {
      *maxLongSide = 0;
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
  if (results.front().canceled || results.front().outputNotWritable) return results;
  logLine("warn", "transcode: on the GPU '" + gpu.name + "' failed (" + results.front().error +
                      ") - again on the CPU");
  gpu.release();
  for (TranscodeResult& r : results) r = TranscodeResult{};
  runH264Pass(jobs, results, input, maxLongSide, audio, report, cancel, nullptr);
  return results;
}

}  // namespace halvit
