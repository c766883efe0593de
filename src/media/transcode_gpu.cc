/*
 * Builds a list with one entry per physical GPU and takes the first entry that yields both a
 * video-capable D3D11 device and a device manager. Adapters are first merged by PCI address as
 * they are added; only when the list is complete are those without an address merged by their IDs.
 * Both steps keep the earlier entries in place, so the system's order still decides the choice.
 */
#include "media/transcode_gpu.h"

#include "diagnostics/log.h"
#include "os/utf.h"

namespace halvit {

namespace {

constexpr std::uint32_t kMicrosoftVendor = 0x1414;  // basic render and WARP adapters

// The IDs name a model, not a single card: two identical cards compare equal, so this is used only
// where an address is lacking.
bool sameIds(const GpuCandidate& a, const GpuCandidate& b) {
  return a.vendorId == b.vendorId && a.deviceId == b.deviceId && a.subSysId == b.subSysId &&
         a.revision == b.revision;
}

// Appending keeps the luid of `into` first; its name and adapter stay as they were.
void foldInto(GpuCandidate& into, const GpuCandidate& from) {
  into.outputs += from.outputs;
  into.luids.insert(into.luids.end(), from.luids.begin(), from.luids.end());
}

}  // namespace

std::string asciiAdapterName(const std::string& description) {
  std::string out;
  for (char16_t unit : os::utf8ToUtf16(description))
    out.push_back(unit >= 32 && unit <= 126 ? static_cast<char>(unit) : '?');
  return out;
}

void addGpuCandidate(std::vector<GpuCandidate>& candidates, const os::DxgiAdapterDesc& adapter) {
  if (adapter.software || adapter.vendorId == kMicrosoftVendor) return;
  GpuCandidate c;
  c.adapter = adapter;
  c.name = asciiAdapterName(adapter.description);
  c.luids = {adapter.luid};
  c.outputs = adapter.outputs;
  c.vendorId = adapter.vendorId;
  c.deviceId = adapter.deviceId;
  c.subSysId = adapter.subSysId;
  c.revision = adapter.revision;
  // A device number of 0xFFFF counts as no address; otherwise unrelated adapters carrying it could
  // be merged as one.
  c.pciKnown = adapter.pciKnown && adapter.pciDevice != 0xFFFF;
  c.bus = adapter.pciBus;
  c.device = adapter.pciDevice;
  c.function = adapter.pciFunction;
  if (c.pciKnown) {
    for (GpuCandidate& other : candidates) {
      if (other.pciKnown && other.bus == c.bus && other.device == c.device &&
          other.function == c.function) {
        foldInto(other, c);
        return;
      }
    }
  }
  candidates.push_back(std::move(c));
}

void foldUnaddressedCandidates(std::vector<GpuCandidate>& candidates) {
  // No increment here: after an erase the next candidate has moved into slot `i`. Erasing slot 1
  // of three puts the old slot 2 there.
  for (std::size_t i = 0; i < candidates.size();) {
    if (candidates[i].pciKnown) {
      ++i;
      continue;
    }
    GpuCandidate* home = nullptr;
    for (GpuCandidate& other : candidates) {
      if (other.pciKnown && sameIds(other, candidates[i])) {
        home = &other;
        break;
      }
    }
    // Without a match it stays a candidate of its own, even beside another unaddressed one with
    // the same IDs.
    if (!home) {
      ++i;
      continue;
    }
    // Folding comes before the erase, which can shift the elements and leave `home` pointing at
    // the wrong one.
    foldInto(*home, candidates[i]);
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

TranscodeGpu chooseTranscodeGpu() {
  // The adapter list comes in the system's high-performance order.
  std::vector<GpuCandidate> candidates;
  for (const os::DxgiAdapterDesc& adapter : os::enumerateAdapters())
    addGpuCandidate(candidates, adapter);
  foldUnaddressedCandidates(candidates);

  TranscodeGpu gpu;
  std::string skipped;
  // One past the end means none chosen, which also holds for an empty list.
  std::size_t chosen = candidates.size();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const GpuCandidate& c = candidates[i];
    os::ComPtr<os::D3D11Device> device;
    if (os::failed(os::D3D11CreateDevice(&c.adapter, os::D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                                         &device, nullptr))) {
      skipped += " (" + c.name + " has no video support)";
      continue;
    }
    // Media Foundation uses the device from its own threads through the manager, so the context
    // needs its lock switched on first.
    if (auto mt = device->GetImmediateContext()->queryMultithread())
      mt->SetMultithreadProtected(true);
    std::uint32_t token = 0;
    os::ComPtr<os::DxgiDeviceManager> manager;
    // `ResetDevice` accepts only the token handed out when this manager was created.
    if (os::failed(os::MFCreateDXGIDeviceManager(&token, &manager)) ||
        os::failed(manager->ResetDevice(device.get(), token)))
      continue;
    // Filled only once both objects work, so the result does not carry a device without a manager.
    gpu.device = std::move(device);
    gpu.deviceManager = std::move(manager);
    gpu.name = c.name;
    chosen = i;
    break;
  }
  if (chosen == candidates.size()) return TranscodeGpu{};
  std::string also;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i == chosen) continue;
    also += (also.empty() ? "" : ", ") + candidates[i].name;
  }
  if (!also.empty()) also = " (also: " + also + ")";
  logLine("info", "transcode: on the GPU '" + gpu.name + "', the fastest" + also + skipped);
  return gpu;
}

}  // namespace halvit
