/*
 * Sets up one pretend machine on the first call and hands back the same object on later calls; the
 * function-local static keeps that to one run even if threads arrive together. The listed
 * transforms hold the knob and record pointers of the slots, so a reset writes into those shared
 * objects and reaches the machine without installing it again. Giving a slot new pointers instead
 * would cut it off from its transform.
 */
#include "simulated_hardware.h"

#include "encode/mf_video_encoder.h"
#include "os/d3d11.h"
#include "simulated_encoder_platform.h"

namespace halvit::testing {

void SimulatedHardware::resetAll() {
  for (auto [slot, codec] : {std::pair{&h264First, kCodecH264}, {&h264Second, kCodecH264},
                             {&vp9, kCodecVp9}, {&av1, kCodecAv1}, {&amdH264, kCodecH264}}) {
    TransformKnobs knobs;
    // Knobs default to H.264, so the VP9 and AV1 slots depend on this line to get their own codec.
    knobs.codec = codec;
    slot->reset(knobs);
  }
}

SimulatedHardware& installSimulatedHardware() {
  static SimulatedHardware* hardware = [] {
    auto* h = new SimulatedHardware();
    h->resetAll();
    os::DxgiAdapterDesc gpu;
    gpu.description = "GeForce RTX 4090";
    gpu.vendorId = 0x10DE;
    gpu.deviceId = 0x2684;
    gpu.luid = 0x11;
    os::d3d11sim::setAdapters({gpu});

    SimulatedEncoderMachine m;
    m.adapters = {adapter(0x10DE, 0x2684, 0x11, "GeForce RTX 4090"),
                  adapter(0x1002, 0x744c, 0x22, "Radeon RX 7900")};
    auto listed = [&](int codec, const char* name, std::uint32_t vendor, std::uint64_t luid,
                      TransformSlot& slot) {
      SimulatedTransform t{codec, name, vendor, luid};
      t.activate = makeSimulatedTransform(slot.knobs, slot.record, h->clock);
      return t;
    };
    m.transforms = {listed(kCodecH264, "Sim H.264 A", 0x10DE, 0x11, h->h264First),
                    listed(kCodecH264, "Sim H.264 B", 0x10DE, 0x11, h->h264Second),
                    listed(kCodecVp9, "Sim VP9", 0x10DE, 0x11, h->vp9),
                    listed(kCodecAv1, "Sim AV1", 0x10DE, 0x11, h->av1),
                    listed(kCodecH264, "Sim AMD H.264", 0x1002, 0x22, h->amdH264)};
    // The id 0x11 ties the parts together: the D3D11 adapter, the first machine adapter, its four
    // transforms and the capture adapter must all carry it. The AMD entries use 0x22, so they
    // count as another device.
    m.captureLuid = 0x11;
    setEncoderPlatformForTesting(std::make_unique<SimulatedEncoderPlatform>(m));
    setMfEncoderClockForTesting(h->clock);
    return h;
  }();
  return *hardware;
}

}  // namespace halvit::testing
