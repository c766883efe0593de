#pragma once
// The machine's hardware video encoders, found once per process: whether
// H.264, VP9 or AV1 may be encoded in hardware, which encoder devices exist,
// and which device an encoder preference names. Every answer is cached on
// first use; safe from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "encode/encoder_platform.h"

namespace webrtc {
class SdpVideoFormat;
}

namespace halvit {

// Codec index used throughout the encoders: 0 H.264, 1 VP9, 2 AV1.
constexpr int kCodecH264 = 0;
constexpr int kCodecVp9 = 1;
constexpr int kCodecAv1 = 2;

struct EncoderDevice {
  std::string id;        // "ven_%04x:dev_%04x", ":N" appended for the Nth repeat
  std::string name;      // adapter description
  std::string vendor;    // gpuVendorName
  std::uint64_t adapterLuid = 0;
  bool isCaptureAdapter = false;
  std::vector<int> codecs;             // in the order 0, 1, 2
  std::vector<std::string> mftNames;   // distinct transform names, first-found order
};

std::string codecDisplayName(int codec);  // "H.264", "VP9", "AV1", else "?"
std::string codecSdpName(int codec);      // "H264", "VP9", "AV1", else ""
std::string gpuVendorName(std::uint32_t vendorId);
// The id up to its first ':' (the whole id without one).
std::string vendorKeyOf(const std::string& deviceId);
// Every byte of 0x80 or above replaced by '?', for log lines.
std::string asciiOnly(const std::string& text);
// A transform's name for logs and the UI: every UTF-16 unit of 128 or above
// as '?'; "unnamed encoder" when it has none.
std::string mftFriendlyName(const EncoderTransformDesc& transform);
// The vendor key a transform declares, with every UTF-16 unit below 128
// lower-cased and any other as '?', so it compares with a device's key.
std::string mftVendorKey(const EncoderTransformDesc& transform);

// The inventory over one platform. The process-wide functions below use one
// instance over the installed platform; tests make their own.
class HardwareInventory {
 public:
  using EnvReader = std::function<std::optional<std::string>(const char*)>;
  // `env` reads the two switches; empty means the process environment.
  explicit HardwareInventory(std::unique_ptr<EncoderPlatform> platform, EnvReader env = {});
  ~HardwareInventory();

  bool isHardwareCodecAvailable(int codec);
  const std::vector<EncoderDevice>& hardwareEncoderDevices();
  const EncoderDevice* findEncoderDevice(const std::string& preference);
  bool canEncodeWith(int codec, const std::string& preference);
  // Transforms of `codec` on the adapter `luid` (0: any) of vendor
  // `vendorKey` (empty: any), in merit order; true when any was found.
  bool enumerateEncoderMfts(int codec, std::uint64_t luid, const std::string& vendorKey,
                            std::vector<EncoderTransformDesc>& out);

 private:
  void settleCodecs();
  bool probeHardwareCodec(int codec);
  bool switchedOff(const char* variable);
  void buildEncoderDeviceList(std::vector<EncoderDevice>& out);
  void ensureStarted();

  std::unique_ptr<EncoderPlatform> platform_;
  EnvReader env_;
  std::mutex platformMutex_;  // the platform is not thread-safe itself
  std::once_flag startOnce_;
  std::once_flag codecsOnce_;
  std::once_flag devicesOnce_;
  std::once_flag searchNoteOnce_;
  std::once_flag intelOnce_;
  std::once_flag intelNoteOnce_;
  bool started_ = false;
  bool intelAv1_ = false;
  bool available_[3] = {false, false, false};
  std::vector<EncoderDevice> devices_;
};

// Installs the platform the process-wide inventory uses; only before its
// first use (tests). Without it the inventory asks VA-API.
void setEncoderPlatformForTesting(std::unique_ptr<EncoderPlatform> platform);

bool isHardwareCodecAvailable(int codec);
const std::vector<EncoderDevice>& hardwareEncoderDevices();
const EncoderDevice* findEncoderDevice(const std::string& preference);
bool canEncodeWith(int codec, const std::string& preference);
bool enumerateEncoderMfts(int codec, std::uint64_t luid, const std::string& vendorKey,
                          std::vector<EncoderTransformDesc>& out);
// The H.264 formats to offer; empty without hardware H.264.
std::vector<webrtc::SdpVideoFormat> hardwareH264Formats();
// The two H.264 formats a hardware encoder would offer.
std::vector<webrtc::SdpVideoFormat> standardH264Formats();

}  // namespace halvit
