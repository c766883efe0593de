/*
 * Decides from times passed in by the caller when statistics and pictures are due; it reads no
 * clock. takeStatsPass records its own pass, whereas previewDue only answers and previewTaken must
 * follow once a picture exists. retain then drops the entries of ended streams.
 */
#include "app/preview_schedule.h"

#include <algorithm>

namespace halvit {
namespace {

constexpr double kPicturesPerSecondOverall = 60.0;
constexpr double kPicturesPerSecondPerStream = 8.0;

}  // namespace

int streamPreviewIntervalMs(std::size_t liveSessions) {
  if (liveSessions == 0) return 0;
  // With 4 streams the shared 60 would allow 15 each, so the cap of 8 applies: 125 ms. With 10
  // streams each gets 6, which truncates to 166 ms.
  const double perStream =
      std::min(kPicturesPerSecondOverall / static_cast<double>(liveSessions),
               kPicturesPerSecondPerStream);
  return static_cast<int>(1000.0 / perStream);
}

bool PreviewSchedule::takeStatsPass(std::int64_t nowNs, std::size_t liveSessions) {
  if (liveSessions == 0 || statsPeriodNs_ <= 0) return false;
  if (lastStatsAt_ != 0 && nowNs - lastStatsAt_ < statsPeriodNs_) return false;
  lastStatsAt_ = nowNs;
  return true;
}

bool PreviewSchedule::previewDue(const std::string& streamId, std::int64_t nowNs,
                                 std::size_t liveSessions) {
  const std::int64_t intervalNs =
      static_cast<std::int64_t>(streamPreviewIntervalMs(liveSessions)) * 1'000'000;
  const std::int64_t last = lastPreviewAt_.try_emplace(streamId, 0).first->second;
  return last == 0 || nowNs - last >= intervalNs;
}

void PreviewSchedule::previewTaken(const std::string& streamId, std::int64_t nowNs) {
  lastPreviewAt_[streamId] = nowNs;
}

void PreviewSchedule::retain(const std::set<std::string>& liveIds) {
  std::erase_if(lastPreviewAt_, [&](const auto& entry) { return !liveIds.count(entry.first); });
}

}  // namespace halvit
