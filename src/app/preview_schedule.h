#pragma once
// When the preview/statistics loop polls the transports' statistics and
// takes each live stream's picture. The pictures over all streams stay near
// 60 a second and never above 8 a second per stream, so many streams do not
// make the UI's previews cost more.
//
// Threads: one loop owns a schedule; nothing here locks.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace halvit {

// Whole milliseconds between two pictures of one stream while
// `liveSessions` streams run (0 without any).
int streamPreviewIntervalMs(std::size_t liveSessions);

class PreviewSchedule {
 public:
  // `statsPeriodNs` apart at the least; zero: no statistics pass at all.
  explicit PreviewSchedule(std::int64_t statsPeriodNs = 1'000'000'000)
      : statsPeriodNs_(statsPeriodNs) {}

  // True (and counted as done at `nowNs`) when a statistics pass is due:
  // sessions run and none ran in the last period.
  bool takeStatsPass(std::int64_t nowNs, std::size_t liveSessions);
  // True when `streamId` should have its picture taken at `nowNs`; a stream
  // seen for the first time is due at once.
  bool previewDue(const std::string& streamId, std::int64_t nowNs, std::size_t liveSessions);
  // A picture of `streamId` was taken; one without a picture is asked again
  // on the next tick.
  void previewTaken(const std::string& streamId, std::int64_t nowNs);
  // Forgets streams no longer live, so a new stream under an old id gets its
  // first picture at once.
  void retain(const std::set<std::string>& liveIds);
  std::size_t trackedStreams() const { return lastPreviewAt_.size(); }

 private:
  std::int64_t statsPeriodNs_;
  std::int64_t lastStatsAt_ = 0;  // 0 = no pass yet
  std::map<std::string, std::int64_t> lastPreviewAt_;  // 0 = no picture yet
};

}  // namespace halvit
