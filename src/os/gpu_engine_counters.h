#pragma once
// Utilisation counters of the GPU's engines, one per engine instance, named
// like "pid_1234_luid_0x0_0x1_phys_0_eng_0_engtype_3D". No driver on this
// platform publishes them, so the real source has no counters; tests install
// a simulated set with the knobs below.
#include <optional>
#include <string>
#include <vector>

namespace halvit::os {

struct GpuEngineCounter {
  std::string instance;
  double utilizationPercent = 0;
  bool valid = true;  // the reading is fresh data
};

// Whether engine counters exist at all; false on real hardware here.
bool gpuEngineCountersAvailable();
// One reading of every engine, or nothing when the read fails.
std::optional<std::vector<GpuEngineCounter>> readGpuEngineCounters();

// Test knobs: counters present with these readings (nothing: a failing read),
// and back to the real source.
void simulateGpuEngineCounters(std::optional<std::vector<GpuEngineCounter>> readings);
void clearSimulatedGpuEngineCounters();

}  // namespace halvit::os
