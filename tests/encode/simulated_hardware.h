#pragma once
// A machine with hardware encoders for the tests that drive the hardware
// path: an NVIDIA adapter (the capture adapter, with the shared GPU device)
// holding two H.264 transforms, one VP9 and one AV1, and an AMD adapter
// with one H.264 transform. Every transform is software-backed and takes
// its knobs at activation, so a test sets them before InitEncode. Encoders
// and transforms share one manual clock.
#include <memory>

#include "manual_encoder_clock.h"
#include "simulated_encoder_transform.h"

namespace halvit::testing {

struct TransformSlot {
  std::shared_ptr<TransformKnobs> knobs = std::make_shared<TransformKnobs>();
  std::shared_ptr<TransformRecord> record = std::make_shared<TransformRecord>();
  // New knobs for the next activation and a clean record.
  void reset(const TransformKnobs& next) {
    *knobs = next;
    *record = TransformRecord();
  }
};

struct SimulatedHardware {
  static constexpr const char* kNvidiaId = "ven_10de:dev_2684";
  static constexpr const char* kAmdId = "ven_1002:dev_744c";
  TransformSlot h264First;   // "Sim H.264 A" on NVIDIA
  TransformSlot h264Second;  // "Sim H.264 B" on NVIDIA
  TransformSlot vp9;         // "Sim VP9" on NVIDIA
  TransformSlot av1;         // "Sim AV1" on NVIDIA
  TransformSlot amdH264;     // "Sim AMD H.264" on AMD
  std::shared_ptr<ManualEncoderClock> clock = std::make_shared<ManualEncoderClock>();

  // Default knobs for every slot (each with its own codec), clean records.
  void resetAll();
};

// Installed once per process, before anything asks the inventory.
SimulatedHardware& installSimulatedHardware();

}  // namespace halvit::testing
