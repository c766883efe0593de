#pragma once
// A deterministic encoder platform for the inventory rules: adapters with
// vendors, transforms per codec and adapter, and knobs for each failure the
// inventory must survive. Counts the searches it answers.
#include <array>
#include <atomic>
#include <memory>

#include "encode/encoder_platform.h"

namespace halvit::testing {

struct SimulatedTransform {
  int codec = 0;
  std::string name;
  std::uint32_t vendorId = 0;  // becomes the vendor key "ven_%04x"; 0 = no key
  std::uint64_t adapterLuid = 0;
  std::string declaredKey = {};  // the vendor key as the transform spells it, instead of vendorId's
  os::ComPtr<os::MfActivate> activate = {};  // what activating it makes; null: it cannot be made
};

struct SimulatedEncoderMachine {
  std::vector<EncoderAdapterDesc> adapters;
  std::vector<SimulatedTransform> transforms;  // in merit order
  bool startupFails = false;
  bool adaptersUnavailable = false;
  bool adapterSearch = true;
  bool intelAv1 = false;
  std::uint64_t captureLuid = 0;
};

struct SimulatedCounters {
  std::array<std::atomic<int>, 3> searches{};  // transforms() calls per codec
  std::atomic<int> intelChecks{0};
};

class SimulatedEncoderPlatform final : public EncoderPlatform {
 public:
  SimulatedEncoderPlatform(SimulatedEncoderMachine machine,
                           std::shared_ptr<SimulatedCounters> counters = nullptr);
  bool startup() override;
  bool adapterSearch() override;
  std::optional<std::vector<EncoderAdapterDesc>> adapters() override;
  std::optional<std::vector<EncoderTransformDesc>> transforms(int codec) override;
  bool intelAv1EncodeSupported() override;
  std::uint64_t captureAdapterLuid() override;

 private:
  SimulatedEncoderMachine machine_;
  std::shared_ptr<SimulatedCounters> counters_;
};

EncoderAdapterDesc adapter(std::uint32_t vendor, std::uint32_t device, std::uint64_t luid,
                           std::string name = "Simulated GPU");

}  // namespace halvit::testing
