/*
 * Picks a transcode's target bit rate and handles its output file on disk: the partial name, the
 * deletion, and the move to the final name. Finishing first tries to rename the partial file over
 * the output, copying when the two lie on different file systems. If that fails, the finished file
 * goes to a numbered name or stays where it is, and the result carries the path and the error. No
 * state is kept between calls.
 */
#include "media/transcode_records.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "media/video_file_text.h"

namespace halvit {

namespace fs = std::filesystem;

// 1920x1080 at 30 fps and 0.12 bits per pixel gives 7,464,960 bit/s; a 4 Mbit/s source of the same
// size caps that at 6,000,000.
double transcodeTargetBitrate(const TranscodeContext& context, int width, int height,
                              const TranscodeOptions& options, double defaultBitsPerPixel) {
  const double area = static_cast<double>(width) * height;
  double t = area * context.fps *
             (options.bitsPerPixel > 0 ? options.bitsPerPixel : defaultBitsPerPixel);
  if (context.sourceBitrate > 0 && context.sourceWidth > 0 && context.sourceHeight > 0) {
    // Held at 1 so that an output larger than the source does not raise the cap. Half the width
    // and height gives 0.25.
    const double r =
        std::min(1.0, area / (static_cast<double>(context.sourceWidth) * context.sourceHeight));
    t = std::min(t, context.sourceBitrate * 1.5 * r);
  }
  // Applied after the source cap, so a very low-rate source can still be lifted to the floor.
  const double floor = options.minKbps >= 1 ? options.minKbps * 1000.0 : 1000000.0;
  // The ceiling is tested before the floor, so a high floor cannot lift it.
  if (t > 50000000.0) return 50000000.0;
  return std::max(t, floor);
}

std::string partialOutputPath(const std::string& output) { return output + ".partial.mp4"; }

void deleteTranscodeFile(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove(fs::path(path), ec);
}

namespace {

// Replaces `to` with `from`; across file systems by copying. 0 or the errno.
int moveReplacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return 0;
  if (ec.value() != EXDEV) return ec.value();
  // Copying to a sibling name keeps the old `to` whole until the last rename, which then stays
  // within one file system.
  const fs::path temp = to.string() + ".copying";
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temp, to, ec);
  if (ec) {
    // A separate code, so the cleanup cannot overwrite the error to be returned.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return ec.value();
  }
  // A failed delete is not reported, since `to` is already complete.
  fs::remove(from, ec);
  return 0;
}

// Where a finished file goes when its own name cannot be had: "name (n).mp4"
// beside the output, else it stays under its partial name.
std::string keepFinishedFile(const std::string& output, const std::string& partialPath) {
  const fs::path out = fs::path(output);
  const fs::path partial = fs::path(partialPath);
  const std::string stem = out.stem().string();
  const std::string ext = out.extension().string();
  for (int n = 1; n <= 99; ++n) {
    const fs::path candidate = out.parent_path() / fs::path(stem + " (" + std::to_string(n) + ")" + ext);
    std::error_code ec;
    // The link itself is looked at, so a dangling symlink also counts as a taken name.
    if (fs::exists(fs::symlink_status(candidate, ec))) continue;
    if (moveReplacing(partial, candidate) == 0) return candidate.string();
    // Only the first free name is tried.
    break;
  }
  return partialPath;
}

}  // namespace

bool finishTranscodeOutput(const TranscodeContext& context, const std::string& output,
                           const std::string& partialPath, std::uint64_t frames,
                           double askedBitrate, TranscodeResult& result) {
  const int err = moveReplacing(fs::path(partialPath), fs::path(output));
  if (err != 0) {
    // A complete file is worth keeping: it goes under a free name instead.
    result.keptPath = keepFinishedFile(output, partialPath);
    result.error = fillPageText(
        "The finished file could not be renamed into place (error {code}). It was kept as '{path}'.",
        {{"code", std::to_string(err)}, {"path", result.keptPath}});
    logLine("warn", "transcode: '" + fileBaseName(output) + "' could not be put in place (error " +
                        std::to_string(err) + "), kept as '" + fileBaseName(result.keptPath) + "'");
    return false;
  }
  std::string detail;
  std::error_code ec;
  const auto size = fs::file_size(fs::path(output), ec);
  if (context.duration >= 1 && !ec) {
    // Duration is in 100-ns units: 15,000,000 bytes over 600,000,000 units (60 s) is 2000 kbps,
    // audio included.
    const auto overall = static_cast<std::int64_t>(
        (static_cast<double>(size) * 8 / (static_cast<double>(context.duration) / 10000000.0)) /
        1000);
    detail = ", " + std::to_string(overall) + "kbps overall (asked " +
             std::to_string(static_cast<std::int64_t>(askedBitrate / 1000)) + "kbps video)";
  }
  rusage usage{};
  // Linux reports KiB, and the peak is the whole process's, not this transcode's alone.
  if (getrusage(RUSAGE_SELF, &usage) == 0)
    detail += ", peak memory " + std::to_string(usage.ru_maxrss >> 10) + " MB";
  logLine("info", "transcode: done, " + std::to_string(frames) + " frames -> '" +
                      fileBaseName(output) + "'" + detail);
  return true;
}

}  // namespace halvit
