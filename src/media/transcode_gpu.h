#pragma once
// Choosing the GPU an H.264 transcode decodes and encodes on: the machine's
// hardware adapters, one candidate per physical GPU, in the system's
// high-performance order; the first on which a video-capable device and a
// device manager can be made wins. Runs on the transcode's thread.
#include <cstdint>
#include <string>
#include <vector>

#include "os/d3d11.h"
#include "os/dxgi_device_manager.h"

namespace halvit {

struct GpuCandidate {
  os::DxgiAdapterDesc adapter;
  std::string name;
  std::vector<std::uint64_t> luids;  // the first is the candidate's own
  int outputs = 0;
  bool pciKnown = false;
  std::uint32_t bus = 0;
  std::uint32_t device = 0;
  std::uint32_t function = 0;
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
  std::uint32_t subSysId = 0;
  std::uint32_t revision = 0;
};

// The choice. Empty (no device, no manager, no name) means "no GPU".
struct TranscodeGpu {
  TranscodeGpu() = default;
  TranscodeGpu(TranscodeGpu&&) = default;
  TranscodeGpu& operator=(TranscodeGpu&&) = default;
  ~TranscodeGpu() { release(); }
  // Name first, then the manager, then the device.
  void release() {
    name.clear();
    deviceManager.reset();
    device.reset();
  }

  os::ComPtr<os::D3D11Device> device;
  os::ComPtr<os::DxgiDeviceManager> deviceManager;
  std::string name;
};

TranscodeGpu chooseTranscodeGpu();

// Appends `adapter` as a candidate, or folds it into the candidate with the
// same PCI address. Software and basic-render adapters are skipped.
void addGpuCandidate(std::vector<GpuCandidate>& candidates, const os::DxgiAdapterDesc& adapter);

// Folds candidates without a PCI address into the first one with an address
// and the same four IDs.
void foldUnaddressedCandidates(std::vector<GpuCandidate>& candidates);

// Printable ASCII kept; every other UTF-16 unit of `description` becomes '?'.
std::string asciiAdapterName(const std::string& description);

}  // namespace halvit
