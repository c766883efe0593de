/*
 * Finds hardware encoders by asking an EncoderPlatform on first use and keeps the answers behind
 * once-flags. The codec flags and the device list are settled separately, but both rest on
 * enumerateEncoderMfts, which starts the platform and filters its transforms. canEncodeWith
 * combines the two. Platform calls run under platformMutex_, which is not recursive, so it is
 * released before calling any helper that locks it. The free functions near the end forward to one
 * process-wide inventory.
 */
#include "encode/hardware_inventory.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "api/video_codecs/h264_profile_level_id.h"
#include "api/video_codecs/sdp_video_format.h"
#include "diagnostics/log.h"
#include "encode/h264_formats.h"
#include "os/environment.h"
#include "os/utf.h"

namespace halvit {
namespace {

// Adapters with this vendor id are left out of the device list even when they are not flagged as
// software.
constexpr std::uint32_t kMicrosoftVendorId = 0x1414;
constexpr std::size_t kNameListLimit = 200;

}  // namespace

std::string codecDisplayName(int codec) {
  switch (codec) {
    case kCodecH264: return "H.264";
    case kCodecVp9: return "VP9";
    case kCodecAv1: return "AV1";
    default: return "?";
  }
}

std::string codecSdpName(int codec) {
  switch (codec) {
    case kCodecH264: return "H264";
    case kCodecVp9: return "VP9";
    case kCodecAv1: return "AV1";
    default: return "";
  }
}

std::string gpuVendorName(std::uint32_t vendorId) {
  switch (vendorId) {
    case 0x1002:
    case 0x1022: return "AMD";
    case 0x10DE: return "NVIDIA";
    case 0x8086: return "Intel";
    default: return "GPU";
  }
}

std::string vendorKeyOf(const std::string& deviceId) {
  // "ven_10de:dev_0001:1" gives "ven_10de", the form that mftVendorKey's results are compared
  // with. Without a colon, find returns npos and substr takes the whole string.
  return deviceId.substr(0, deviceId.find(':'));
}

std::string asciiOnly(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  return out;
}

namespace {

// Each UTF-16 unit of `text`: below 128 through `ascii`, any other as '?'.
template <typename Ascii>
std::string perUtf16Unit(const std::string& text, Ascii ascii) {
  std::string out;
  // A character outside the Basic Multilingual Plane is two UTF-16 units and so becomes two
  // question marks.
  for (const char16_t unit : os::utf8ToUtf16(text))
    out.push_back(unit < 128 ? ascii(static_cast<char>(unit)) : '?');
  return out;
}

}  // namespace

std::string mftFriendlyName(const EncoderTransformDesc& transform) {
  if (transform.friendlyName.empty()) return "unnamed encoder";
  return perUtf16Unit(transform.friendlyName, [](char c) { return c; });
}

std::string mftVendorKey(const EncoderTransformDesc& transform) {
  return perUtf16Unit(transform.vendorKey, [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
}

HardwareInventory::HardwareInventory(std::unique_ptr<EncoderPlatform> platform, EnvReader env)
    : platform_(std::move(platform)), env_(std::move(env)) {
  // Calling an empty std::function throws, so the default is put in here and switchedOff can call
  // env_ unchecked.
  if (!env_) env_ = [](const char* name) { return os::getEnv(name); };
}

HardwareInventory::~HardwareInventory() = default;

void HardwareInventory::ensureStarted() {
  // A failed start is final: the lambda returns normally, so call_once never runs it again for
  // this inventory. A null platform counts as a failed start. Passing through call_once also makes
  // started_ visible to the calling thread, which reads it without the lock.
  std::call_once(startOnce_, [this] {
    std::lock_guard<std::mutex> lock(platformMutex_);
    started_ = platform_ && platform_->startup();
    if (!started_) logLine("codec", "VA-API start-up failed - no hardware encoders");
  });
}

bool HardwareInventory::enumerateEncoderMfts(int codec, std::uint64_t luid,
                                             const std::string& vendorKey,
                                             std::vector<EncoderTransformDesc>& out) {
  // Cleared before the early returns, so a false result leaves no stale transforms behind.
  out.clear();
  ensureStarted();
  if (!started_) return false;
  std::optional<std::vector<EncoderTransformDesc>> all;
  bool perAdapter = false;
  {
    std::lock_guard<std::mutex> lock(platformMutex_);
    // Any index other than VP9 or AV1 searches for H.264: codec 7 is asked for as 0.
    all = platform_->transforms(codec == kCodecVp9 || codec == kCodecAv1 ? codec : kCodecH264);
    // Adapter search matters only when the caller names an adapter. Where it is unavailable,
    // perAdapter stays false and luid is ignored: a request for adapter 5 then also accepts a
    // transform on adapter 9, if the vendor matches.
    if (luid != 0) {
      perAdapter = platform_->adapterSearch();
      if (!perAdapter) {
        std::call_once(searchNoteOnce_, [] {
          logLine("codec",
                  "per-adapter encoder search unavailable - encoder devices are identified by "
                  "vendor, not by adapter");
        });
      }
    }
  }
  // A failed search and an empty one give the caller the same answer.
  if (!all || all->empty()) return false;
  for (const EncoderTransformDesc& t : *all) {
    if (perAdapter && t.adapterLuid != luid) continue;
    const std::string key = mftVendorKey(t);
    // Intel AV1 transforms need a second confirmation from the platform. It is asked for when the
    // first such transform turns up, and the answer is kept for later searches. The lock from the
    // search above has been released by now, so taking it again here cannot deadlock.
    if (codec == kCodecAv1 && key == "ven_8086") {
      std::call_once(intelOnce_, [this] {
        std::lock_guard<std::mutex> lock(platformMutex_);
        intelAv1_ = platform_->intelAv1EncodeSupported();
      });
      if (!intelAv1_) {
        std::call_once(intelNoteOnce_, [] {
          logLine("codec",
                  "Intel AV1 encoder ignored - no Intel GPU here encodes AV1 in hardware "
                  "(VA-API encode caps), and libaom outruns it");
        });
        // Skips this transform alone; AV1 transforms of other vendors are still considered.
        continue;
      }
    }
    // The transform's key is already lower-cased, so vendorKey must be lower-case too. A transform
    // that declares no key matches only an empty vendorKey.
    if (vendorKey.empty() || vendorKey == key) out.push_back(t);
  }
  return !out.empty();
}

bool HardwareInventory::probeHardwareCodec(int codec) {
  std::vector<EncoderTransformDesc> found;
  // The return value is not needed, because found is empty exactly when the search gives false.
  enumerateEncoderMfts(codec, 0, std::string(), found);
  std::string names;
  for (const EncoderTransformDesc& t : found) {
    // Tested before a name is added, so the text can pass the limit by one name: at 190 bytes
    // another still goes in, at 200 none does.
    if (names.size() >= kNameListLimit) break;
    if (!names.empty()) names += ", ";
    names += mftFriendlyName(t);
  }
  if (found.empty())
    logLine("codec", "no hardware " + codecDisplayName(codec) + " encoder on this machine");
  else
    logLine("codec", "hardware " + codecDisplayName(codec) + " encoder found: " + names);
  return !found.empty();
}

bool HardwareInventory::switchedOff(const char* variable) {
  const std::optional<std::string> value = env_(variable);
  if (!value || value->empty()) return false;
  const char first = (*value)[0];
  // Only the first character decides: "0", "no" and "N" switch the codec off, while "1", "false"
  // or an unset variable leave it on.
  return first == '0' || first == 'N' || first == 'n';
}

void HardwareInventory::settleCodecs() {
  std::call_once(codecsOnce_, [this] {
    available_[kCodecH264] = probeHardwareCodec(kCodecH264);
    // The switch is read before the probe, so a codec switched off is neither searched for nor
    // logged. H.264 has no switch.
    available_[kCodecVp9] = !switchedOff("HALVIT_MF_VP9") && probeHardwareCodec(kCodecVp9);
    available_[kCodecAv1] = !switchedOff("HALVIT_MF_AV1") && probeHardwareCodec(kCodecAv1);
  });
}

bool HardwareInventory::isHardwareCodecAvailable(int codec) {
  settleCodecs();
  // The range test comes before the array access, so an unknown index answers false.
  return codec >= 0 && codec <= 2 && available_[codec];
}

// Works in passes: make a device for each eligible adapter, fill in its codecs and transform
// names, drop devices without a codec, then log what is left.
void HardwareInventory::buildEncoderDeviceList(std::vector<EncoderDevice>& out) {
  ensureStarted();
  out.clear();
  std::optional<std::vector<EncoderAdapterDesc>> adapters;
  std::uint64_t captureLuid = 0;
  {
    // The lock ends with this block because enumerateEncoderMfts, called further down, takes it
    // again.
    std::lock_guard<std::mutex> lock(platformMutex_);
    adapters = platform_ ? platform_->adapters() : std::nullopt;
    if (adapters) captureLuid = platform_->captureAdapterLuid();
  }
  if (!adapters) {
    logLine("codec", "render nodes unavailable - cannot enumerate encoder devices");
    return;
  }
  std::vector<std::string> baseIds;
  for (const EncoderAdapterDesc& a : *adapters) {
    if (a.software || a.vendorId == kMicrosoftVendorId) continue;
    char base[32];
    // Masking to 16 bits keeps each number at four hex digits, so the text is 8 + 1 + 8 = 17
    // characters and fits the buffer with its terminator.
    std::snprintf(base, sizeof base, "ven_%04x:dev_%04x", a.vendorId & 0xFFFFu,
                  a.deviceId & 0xFFFFu);
    // Counts earlier adapters with the same base, not finished ids: three alike become base,
    // base:1 and base:2. Numbers are given before devices without encoders are dropped, so the
    // survivors can show gaps.
    const auto repeats = std::count(baseIds.begin(), baseIds.end(), std::string(base));
    baseIds.emplace_back(base);
    EncoderDevice d;
    d.id = base;
    if (repeats > 0) d.id += ":" + std::to_string(repeats);
    d.name = os::sanitizeUtf8(a.name);  // driver strings are not always UTF-8
    d.vendor = gpuVendorName(a.vendorId);
    d.adapterLuid = a.luid;
    // 0 means the capture adapter is unknown; without the first test it would match an adapter
    // whose own luid is 0.
    d.isCaptureAdapter = captureLuid != 0 && captureLuid == a.luid;
    out.push_back(std::move(d));
  }
  for (EncoderDevice& d : out) {
    for (int codec = 0; codec <= 2; ++codec) {
      std::vector<EncoderTransformDesc> found;
      // An adapter luid of 0 means any adapter here, so such a device is matched by vendor alone.
      if (!enumerateEncoderMfts(codec, d.adapterLuid, vendorKeyOf(d.id), found)) continue;
      d.codecs.push_back(codec);
      for (const EncoderTransformDesc& t : found) {
        const std::string name = mftFriendlyName(t);
        // One transform name can turn up under several codecs; it is listed once.
        if (std::find(d.mftNames.begin(), d.mftNames.end(), name) == d.mftNames.end())
          d.mftNames.push_back(name);
      }
    }
  }
  out.erase(std::remove_if(out.begin(), out.end(),
                           [](const EncoderDevice& d) { return d.codecs.empty(); }),
            out.end());
  if (out.empty()) {
    logLine("codec", "no hardware encoder devices found");
    return;
  }
  for (const EncoderDevice& d : out) {
    std::string codecs, names;
    for (int c : d.codecs) codecs += (codecs.empty() ? "" : "+") + codecDisplayName(c);
    for (const std::string& n : d.mftNames) names += (names.empty() ? "" : ", ") + n;
    logLine("codec", "encoder device " + d.id + " (" + asciiOnly(d.name) + "): " + codecs +
                         (d.isCaptureAdapter ? " [capture adapter]" : "") + " - " + names);
  }
  // Warns at most once, for the first vendor that two or more devices share: with two NVIDIA
  // devices, the first already counts 2 and the loop ends.
  for (const EncoderDevice& d : out) {
    const std::string key = vendorKeyOf(d.id);
    const auto sharing = std::count_if(out.begin(), out.end(), [&](const EncoderDevice& o) {
      return vendorKeyOf(o.id) == key;
    });
    if (sharing > 1) {
      logLine("codec", "two or more " + d.vendor +
                           " encoder devices - a binding to one of them may land on either");
      break;
    }
  }
}

const std::vector<EncoderDevice>& HardwareInventory::hardwareEncoderDevices() {
  // devices_ is written only inside this call, so the returned reference, and pointers from
  // findEncoderDevice, stay valid as long as the inventory.
  std::call_once(devicesOnce_, [this] { buildEncoderDeviceList(devices_); });
  return devices_;
}

const EncoderDevice* HardwareInventory::findEncoderDevice(const std::string& preference) {
  // These preferences name no device, so they return without triggering the device enumeration.
  if (preference.empty() || preference == "auto" || preference == "software") return nullptr;
  for (const EncoderDevice& d : hardwareEncoderDevices())
    if (d.id == preference) return &d;
  return nullptr;
}

// "software" gives false for every codec, because findEncoderDevice returns null for it.
bool HardwareInventory::canEncodeWith(int codec, const std::string& preference) {
  if (preference.empty() || preference == "auto") return isHardwareCodecAvailable(codec);
  const EncoderDevice* device = findEncoderDevice(preference);
  if (device == nullptr) return false;
  if (std::find(device->codecs.begin(), device->codecs.end(), codec) == device->codecs.end())
    return false;
  // The device list does not look at the environment switches, so a device may list VP9 while VP9
  // is switched off. This last check applies the switch to named devices too.
  return isHardwareCodecAvailable(codec);
}

namespace {

// A local static exists from its first use, so a platform can be installed even during static
// initialisation of another source file.
std::mutex& pendingMutex() {
  static std::mutex m;
  return m;
}

std::unique_ptr<EncoderPlatform>& pendingPlatform() {
  static std::unique_ptr<EncoderPlatform> p;
  return p;
}

HardwareInventory& processInventory() {
  // The lambda runs once, when the inventory is first needed, and takes the pending platform if
  // there is one. A platform installed later is stored but never reaches this inventory.
  static HardwareInventory inventory([] {
    std::lock_guard<std::mutex> lock(pendingMutex());
    std::unique_ptr<EncoderPlatform> p = std::move(pendingPlatform());
    return p ? std::move(p) : makeVaEncoderPlatform();
  }());
  return inventory;
}

}  // namespace

void setEncoderPlatformForTesting(std::unique_ptr<EncoderPlatform> platform) {
  std::lock_guard<std::mutex> lock(pendingMutex());
  pendingPlatform() = std::move(platform);
}

bool isHardwareCodecAvailable(int codec) { return processInventory().isHardwareCodecAvailable(codec); }
const std::vector<EncoderDevice>& hardwareEncoderDevices() {
  return processInventory().hardwareEncoderDevices();
}
const EncoderDevice* findEncoderDevice(const std::string& preference) {
  return processInventory().findEncoderDevice(preference);
}
bool canEncodeWith(int codec, const std::string& preference) {
  return processInventory().canEncodeWith(codec, preference);
}
bool enumerateEncoderMfts(int codec, std::uint64_t luid, const std::string& vendorKey,
                          std::vector<EncoderTransformDesc>& out) {
  return processInventory().enumerateEncoderMfts(codec, luid, vendorKey, out);
}

// Does not ask the inventory, so the list is the same with or without hardware;
// hardwareH264Formats adds that check.
std::vector<webrtc::SdpVideoFormat> standardH264Formats() {
  return {h264Format(webrtc::H264Profile::kProfileConstrainedHigh, webrtc::H264Level::kLevel5_2, "1"),
          h264Format(webrtc::H264Profile::kProfileConstrainedBaseline, webrtc::H264Level::kLevel3_1,
                     "1")};
}

std::vector<webrtc::SdpVideoFormat> hardwareH264Formats() {
  // A first call here settles all three codecs, not just H.264, and so may start the platform.
  if (!isHardwareCodecAvailable(kCodecH264)) return {};
  return standardH264Formats();
}

}  // namespace halvit
