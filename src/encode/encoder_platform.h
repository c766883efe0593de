#pragma once
// What the hardware-encoder inventory asks of the machine: its display
// adapters and the hardware encoder transforms per codec. The real platform
// is VA-API over DRM render nodes; tests install a simulated one.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/encoder_transform.h"
#include "os/va_encoders.h"

namespace halvit {

struct EncoderAdapterDesc {
  std::string name;            // UTF-8; may be empty
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
  std::uint64_t luid = 0;
  bool software = false;       // a software rasteriser, never an encoder device
};

// One hardware encoder transform as the system lists it.
struct EncoderTransformDesc {
  std::string friendlyName;    // empty when the transform has no name
  std::string vendorKey;       // "ven_xxxx" as the transform declares it, lower-case; may be empty
  std::uint64_t adapterLuid = 0;  // the adapter it runs on
  os::ComPtr<os::MfActivate> activate;  // null when it cannot be made here
};

class EncoderPlatform {
 public:
  virtual ~EncoderPlatform() = default;
  // Starts the media stack once; false means no hardware encoder can be used.
  virtual bool startup() = 0;
  // Whether transforms can be searched per adapter (else by vendor only).
  virtual bool adapterSearch() = 0;
  // The display adapters in system order; nothing when they cannot be listed.
  virtual std::optional<std::vector<EncoderAdapterDesc>> adapters() = 0;
  // Every hardware encoder transform of `codec` (0 H.264, 1 VP9, 2 AV1) in
  // the system's merit order; nothing when the search itself failed.
  virtual std::optional<std::vector<EncoderTransformDesc>> transforms(int codec) = 0;
  // Whether some Intel adapter really encodes AV1 in hardware.
  virtual bool intelAv1EncodeSupported() = 0;
  // The adapter of the shared capture device; 0 when unknown.
  virtual std::uint64_t captureAdapterLuid() = 0;
};

// The VA-API platform of this machine. `scan` replaces the render-node scan
// (tests); empty scans /dev/dri.
std::unique_ptr<EncoderPlatform> makeVaEncoderPlatform(
    std::function<os::VaEncodeScan()> scan = {});

}  // namespace halvit
