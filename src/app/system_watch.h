#pragma once
// The rules of the system monitor, apart from its thread: when memory counts
// as nearly full or recovered, when the load counts as heavy, which streams
// are sent smaller than they are captured, and when the UI hears of it.
// Three samples in a row decide each change, so one spike changes nothing.
//
// Threads: one monitor thread owns a SystemWatch.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/memory_snapshot.h"
#include "diagnostics/system_load_monitor.h"

namespace halvit {

// Adds 0.5 and truncates.
int roundPercent(double percent);
// The GPU figure of a sample: rounded, or -1 when unknown.
int gpuPercentOf(const LoadSample& sample);

// The fields of both memory entries of the event log.
nlohmann::json memorySnapshotJson(const MemorySnapshot& snapshot);
// The fields of both load entries of the event log.
nlohmann::json loadFieldsJson(const LoadSample& sample);
std::string memoryLowMessage(const MemorySnapshot& snapshot);
std::string memoryRecoveredMessage(const MemorySnapshot& snapshot);
std::string loadHighMessage(const LoadSample& sample);

bool cpuHot(const LoadSample& sample);
bool gpuHot(const LoadSample& sample);
// "cpu+gpu", "cpu", "gpu" or "" for this sample alone.
std::string loadBottleneck(const LoadSample& sample);

// Sent at well below its captured size: encoded area under 60 % of the
// captured area, both known. In 64 bits: large pictures overflow int.
bool isReducedSize(int encodeWidth, int encodeHeight, int captureWidth, int captureHeight);

// What makes one "load" event differ from the last.
std::string loadChangeKey(bool heavy, const std::string& bottleneck, std::size_t liveSessions,
                          const std::vector<std::string>& reducedStreams);

class SystemWatch {
 public:
  enum class Change { none, entered, left };

  // One memory load figure; entered = memory nearly full, left = recovered.
  Change observeMemory(double loadPercent);
  // One valid load sample; entered = heavy load, left = back to normal.
  Change observeLoad(const LoadSample& sample);
  bool memoryLow() const { return memoryLow_; }
  bool heavy() const { return heavy_; }
  // True when a "load" event goes out for `key`: always while sessions run,
  // else only when it differs from the last one sent.
  bool loadEventDue(const std::string& key, bool sessionsLive);

 private:
  bool memoryLow_ = false;
  int highMemoryCount_ = 0;
  int lowMemoryCount_ = 0;
  bool heavy_ = false;
  int hotCount_ = 0;
  int normalCount_ = 0;
  std::string lastLoadKey_ = "\x01";  // no real key; the first sample always sends
};

}  // namespace halvit
