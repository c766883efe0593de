/*
 * Decides when memory or load has changed state, and words the result for the log and the UI. Each
 * observe call feeds one sample into a pair of opposing streaks; three samples on one side flip
 * the state and report it once, so a brief spike stays silent. Limits are checked against
 * unrounded figures, while texts and JSON carry rounded percentages. The counts have no lock, so
 * calls on one SystemWatch must not overlap.
 */
#include "app/system_watch.h"

namespace halvit {
namespace {

constexpr double kHighMemoryPercent = 90;
constexpr double kLowMemoryPercent = 85;
constexpr double kHotCpuPercent = 85;
constexpr double kHotGpuPercent = 90;
constexpr int kSamplesToChange = 3;
constexpr std::int64_t kReducedAreaPercent = 60;

}  // namespace

// Adding 0.5 before the cast rounds values from 0 up: 84.6 shows as 85, yet cpuHot is false for
// it.
int roundPercent(double percent) { return static_cast<int>(percent + 0.5); }

// A negative reading means there is no GPU figure; -1 carries that on, and loadHighMessage prints
// it as n/a.
int gpuPercentOf(const LoadSample& sample) {
  return sample.gpuPercent < 0 ? -1 : roundPercent(sample.gpuPercent);
}

nlohmann::json memorySnapshotJson(const MemorySnapshot& snapshot) {
  return {{"memPercent", roundPercent(snapshot.memoryLoadPercent)},
          {"availPhysMB", snapshot.availPhysMB},
          {"totalPhysMB", snapshot.totalPhysMB},
          {"workingSetMB", snapshot.workingSetMB},
          {"commitUsedMB", snapshot.commitUsedMB},
          {"commitLimitMB", snapshot.commitLimitMB}};
}

nlohmann::json loadFieldsJson(const LoadSample& sample) {
  return {{"cpuPercent", roundPercent(sample.cpuPercent)}, {"gpuPercent", gpuPercentOf(sample)}};
}

std::string memoryLowMessage(const MemorySnapshot& snapshot) {
  return "system memory is nearly full: " + std::to_string(roundPercent(snapshot.memoryLoadPercent)) +
         "% used, " + std::to_string(snapshot.availPhysMB) + " MB free (this client is using " +
         std::to_string(snapshot.workingSetMB) + " MB)";
}

std::string memoryRecoveredMessage(const MemorySnapshot& snapshot) {
  return "system memory recovered: " + std::to_string(snapshot.availPhysMB) + " MB free";
}

std::string loadHighMessage(const LoadSample& sample) {
  const int gpu = gpuPercentOf(sample);
  return "system under heavy load (cpu " + std::to_string(roundPercent(sample.cpuPercent)) +
         "%, gpu " + (gpu < 0 ? std::string("n/a") : std::to_string(gpu) + "%") + ")";
}

bool cpuHot(const LoadSample& sample) { return sample.cpuPercent >= kHotCpuPercent; }
bool gpuHot(const LoadSample& sample) {
  return sample.gpuPercent >= 0 && sample.gpuPercent >= kHotGpuPercent;
}

std::string loadBottleneck(const LoadSample& sample) {
  const bool cpu = cpuHot(sample);
  const bool gpu = gpuHot(sample);
  if (cpu && gpu) return "cpu+gpu";
  if (cpu) return "cpu";
  if (gpu) return "gpu";
  return "";
}

bool isReducedSize(int encodeWidth, int encodeHeight, int captureWidth, int captureHeight) {
  const std::int64_t encoded = std::int64_t{encodeWidth} * encodeHeight;
  const std::int64_t captured = std::int64_t{captureWidth} * captureHeight;
  if (encodeWidth <= 0 || encodeHeight <= 0 || captureWidth <= 0 || captureHeight <= 0)
    return false;
  // Compares areas in 64 bits, without division. 1280x720 from 1920x1080 is reduced (92160000 <
  // 124416000); 1600x900 is not (144000000).
  return encoded * 100 < captured * kReducedAreaPercent;
}

std::string loadChangeKey(bool heavy, const std::string& bottleneck, std::size_t liveSessions,
                          const std::vector<std::string>& reducedStreams) {
  // Heavy CPU load with two sessions, a and b, both reduced, gives "1cpu;2,a,b".
  std::string key = (heavy ? "1" : "0") + bottleneck + ";" + std::to_string(liveSessions);
  for (const auto& id : reducedStreams) key += "," + id;
  return key;
}

// Between 85 and 90 neither streak moves: 91, 88, 92, 90 enters on the fourth sample. Entering
// again takes three new high samples, since the low ones that ended the state zeroed that count.
SystemWatch::Change SystemWatch::observeMemory(double loadPercent) {
  if (loadPercent >= kHighMemoryPercent) {
    ++highMemoryCount_;
    lowMemoryCount_ = 0;
  } else if (loadPercent <= kLowMemoryPercent) {
    ++lowMemoryCount_;
    highMemoryCount_ = 0;
  }
  if (memoryLow_ && lowMemoryCount_ >= kSamplesToChange) {
    memoryLow_ = false;
    return Change::left;
  }
  if (!memoryLow_ && highMemoryCount_ >= kSamplesToChange) {
    memoryLow_ = true;
    return Change::entered;
  }
  return Change::none;
}

// There is no neutral band here, so one normal sample breaks a hot streak, and one hot sample a
// normal streak.
SystemWatch::Change SystemWatch::observeLoad(const LoadSample& sample) {
  if (cpuHot(sample) || gpuHot(sample)) {
    ++hotCount_;
    normalCount_ = 0;
  } else {
    ++normalCount_;
    hotCount_ = 0;
  }
  if (!heavy_ && hotCount_ >= kSamplesToChange) {
    heavy_ = true;
    return Change::entered;
  }
  if (heavy_ && normalCount_ >= kSamplesToChange) {
    heavy_ = false;
    return Change::left;
  }
  return Change::none;
}

bool SystemWatch::loadEventDue(const std::string& key, bool sessionsLive) {
  // With live sessions every call is due, which keeps the figures current; without them only a
  // changed key is.
  if (key == lastLoadKey_ && !sessionsLive) return false;
  lastLoadKey_ = key;
  return true;
}

}  // namespace halvit
