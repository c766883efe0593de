#include <cstdio>

#include "capture/d3d11_device.h"
#include "diagnostics/log.h"
#include "encode/encoder_platform.h"
#include "os/va_encoders.h"

namespace halvit {
namespace {

const char* codecLabel(int codec) {
  switch (codec) {
    case 1: return "VP9";
    case 2: return "AV1";
    default: return "H.264";
  }
}

// Render nodes stand for adapters; each node's encode entry points are its
// transforms. A node is scanned once per platform object.
class VaEncoderPlatform final : public EncoderPlatform {
 public:
  bool startup() override {
    if (!scanned_) {
      scan_ = os::scanVaEncodeNodes();
      scanned_ = true;
      for (const std::string& error : scan_.errors) logLine("codec", "VA-API render node " + error);
    }
    return true;
  }
  bool adapterSearch() override { return true; }
  std::optional<std::vector<EncoderAdapterDesc>> adapters() override {
    startup();
    std::vector<EncoderAdapterDesc> out;
    for (const os::VaEncodeNode& node : scan_.nodes) {
      EncoderAdapterDesc a;
      a.name = node.driver;
      a.vendorId = node.vendorId;
      a.deviceId = node.deviceId;
      a.luid = node.nodeId;
      out.push_back(std::move(a));
    }
    return out;
  }
  std::optional<std::vector<EncoderTransformDesc>> transforms(int codec) override {
    startup();
    std::vector<EncoderTransformDesc> out;
    for (const os::VaEncodeNode& node : scan_.nodes) {
      const bool has = codec == 1 ? node.vp9 : codec == 2 ? node.av1 : node.h264;
      if (!has) continue;
      EncoderTransformDesc t;
      char key[16];
      std::snprintf(key, sizeof key, "ven_%04x", node.vendorId & 0xFFFFu);
      t.vendorKey = key;
      t.friendlyName = std::string("VA-API ") + codecLabel(codec) + " encoder (" + node.driver + ")";
      t.adapterLuid = node.nodeId;
      out.push_back(std::move(t));
    }
    return out;
  }
  // VA-API lists AV1 encode only where the hardware encodes it.
  bool intelAv1EncodeSupported() override {
    startup();
    for (const os::VaEncodeNode& node : scan_.nodes)
      if (node.vendorId == 0x8086 && node.av1) return true;
    return false;
  }
  std::uint64_t captureAdapterLuid() override { return sharedD3D11AdapterLuid(); }

 private:
  bool scanned_ = false;
  os::VaEncodeScan scan_;
};

}  // namespace

std::unique_ptr<EncoderPlatform> makeVaEncoderPlatform() {
  return std::make_unique<VaEncoderPlatform>();
}

}  // namespace halvit
