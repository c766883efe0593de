/*
 * Answers counter queries from one process-wide simulated set; each function takes the same mutex,
 * so threads may install, read and clear it concurrently.
 */
#include "os/gpu_engine_counters.h"

#include <mutex>

namespace halvit::os {
namespace {

struct Simulation {
  bool active = false;
  // Empty while active is true stands for a failing read: the counters are available but give no
  // readings.
  std::optional<std::vector<GpuEngineCounter>> readings;
};

std::mutex gMutex;
Simulation gSimulation;  // guarded by gMutex

}  // namespace

bool gpuEngineCountersAvailable() {
  std::lock_guard lock(gMutex);
  return gSimulation.active;
}

std::optional<std::vector<GpuEngineCounter>> readGpuEngineCounters() {
  std::lock_guard lock(gMutex);
  if (!gSimulation.active) return std::nullopt;
  return gSimulation.readings;
}

void simulateGpuEngineCounters(std::optional<std::vector<GpuEngineCounter>> readings) {
  std::lock_guard lock(gMutex);
  gSimulation = {true, std::move(readings)};
}

void clearSimulatedGpuEngineCounters() {
  std::lock_guard lock(gMutex);
  gSimulation = {};
}

}  // namespace halvit::os
