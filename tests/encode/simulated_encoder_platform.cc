/*
 * Answers the platform questions of an encoder inventory from a fixed machine description, so
 * results do not depend on real hardware. The constructor takes the description by value and the
 * queries read it without changing it. transforms() and intelAv1EncodeSupported() also bump
 * counters, which a test can watch through its own shared pointer.
 */
#include "simulated_encoder_platform.h"

#include <cstdio>

namespace halvit::testing {

// A null counters pointer is replaced here because the counting queries dereference it.
SimulatedEncoderPlatform::SimulatedEncoderPlatform(SimulatedEncoderMachine machine,
                                                   std::shared_ptr<SimulatedCounters> counters)
    : machine_(std::move(machine)),
      counters_(counters ? std::move(counters) : std::make_shared<SimulatedCounters>()) {}

bool SimulatedEncoderPlatform::startup() { return !machine_.startupFails; }
bool SimulatedEncoderPlatform::adapterSearch() { return machine_.adapterSearch; }

std::optional<std::vector<EncoderAdapterDesc>> SimulatedEncoderPlatform::adapters() {
  if (machine_.adaptersUnavailable) return std::nullopt;
  return machine_.adapters;
}

std::optional<std::vector<EncoderTransformDesc>> SimulatedEncoderPlatform::transforms(int codec) {
  // Codecs outside 0 to 2 have no counter slot, but the search below still runs.
  if (codec >= 0 && codec < 3) ++counters_->searches[static_cast<size_t>(codec)];
  std::vector<EncoderTransformDesc> out;
  for (const SimulatedTransform& t : machine_.transforms) {
    if (t.codec != codec) continue;
    EncoderTransformDesc d;
    d.friendlyName = t.name;
    if (!t.declaredKey.empty()) {
      d.vendorKey = t.declaredKey;
    } else if (t.vendorId != 0) {
      // Vendor 0x12 gives "ven_0012"; a full 32-bit id needs 13 bytes with its terminator.
      char key[16];
      std::snprintf(key, sizeof key, "ven_%04x", t.vendorId);
      d.vendorKey = key;
    }
    d.adapterLuid = t.adapterLuid;
    d.activate = t.activate;
    out.push_back(d);
  }
  return out;
}

bool SimulatedEncoderPlatform::intelAv1EncodeSupported() {
  ++counters_->intelChecks;
  return machine_.intelAv1;
}

std::uint64_t SimulatedEncoderPlatform::captureAdapterLuid() { return machine_.captureLuid; }

EncoderAdapterDesc adapter(std::uint32_t vendor, std::uint32_t device, std::uint64_t luid,
                           std::string name) {
  EncoderAdapterDesc a;
  a.vendorId = vendor;
  a.deviceId = device;
  a.luid = luid;
  a.name = std::move(name);
  return a;
}

}  // namespace halvit::testing
