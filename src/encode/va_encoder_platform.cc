#include <cstdio>
#include <functional>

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

// Render nodes stand for adapters. Their encode entry points are not
// transforms: this program has no VA-API encoder to drive them, and an entry
// point offered without one would be chosen and then fail to start, leaving
// the stream without video. They are logged, and every codec is encoded in
// software. A node is scanned once per platform object.
class VaEncoderPlatform final : public EncoderPlatform {
 public:
  explicit VaEncoderPlatform(std::function<os::VaEncodeScan()> scan) : scanner_(std::move(scan)) {}

  bool startup() override {
    if (!scanned_) {
      scan_ = scanner_ ? scanner_() : os::scanVaEncodeNodes();
      scanned_ = true;
      for (const std::string& error : scan_.errors) logLine("codec", "VA-API render node " + error);
      for (const os::VaEncodeNode& node : scan_.nodes) {
        std::string codecs;
        for (int codec = 0; codec < 3; ++codec) {
          const bool has = codec == 1 ? node.vp9 : codec == 2 ? node.av1 : node.h264;
          if (has) codecs += (codecs.empty() ? "" : "+") + std::string(codecLabel(codec));
        }
        if (!codecs.empty())
          logLine("codec", "VA-API render node " + node.path.string() + " (" + node.driver +
                               ") encodes " + codecs + " - not used: this build encodes in software");
      }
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
  std::optional<std::vector<EncoderTransformDesc>> transforms(int) override {
    startup();
    return std::vector<EncoderTransformDesc>();
  }
  bool intelAv1EncodeSupported() override { return false; }
  std::uint64_t captureAdapterLuid() override { return sharedD3D11AdapterLuid(); }

 private:
  std::function<os::VaEncodeScan()> scanner_;
  bool scanned_ = false;
  os::VaEncodeScan scan_;
};

}  // namespace

std::unique_ptr<EncoderPlatform> makeVaEncoderPlatform(std::function<os::VaEncodeScan()> scan) {
  return std::make_unique<VaEncoderPlatform>(std::move(scan));
}

}  // namespace halvit
