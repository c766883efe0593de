/*
 * Climbs from a sysfs node to its USB device and hashes a device path into GUID-shaped text, so
 * nodes with the same ancestor get the same id.
 */
#include "os/device_container.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace halvit::os {

std::string usbDeviceOf(const std::string& sysfsPath) {
  if (sysfsPath.empty()) return "";
  namespace fs = std::filesystem;
  std::error_code ec;
  // The leading slash is stripped because appending an absolute path would replace "/sys" instead
  // of extending it.
  fs::path path = sysfsPath.rfind("/sys/", 0) == 0
                      ? fs::path(sysfsPath)
                      : fs::path("/sys") / fs::path(sysfsPath).relative_path();
  // Links must be resolved first, or the climb would follow the link's directories instead of the
  // device tree.
  path = fs::canonical(path, ec);
  if (ec) return "";
  // The root's parent is the root itself, so the loop needs this stop.
  for (; !path.empty() && path != path.root_path(); path = path.parent_path()) {
    // USB interfaces ("1-2:1.0") carry no idVendor; their device does.
    if (fs::exists(path / "idVendor", ec) && fs::exists(path / "busnum", ec)) return path.string();
  }
  return "";
}

std::string containerIdFor(const std::string& physicalDevice) {
  if (physicalDevice.empty()) return "";
  // Two FNV-1a passes with different bases give 128 stable bits.
  auto fnv = [&](std::uint64_t hash) {
    // Unsigned bytes keep values from 0x80 up from sign-extending into the high hash bits.
    for (unsigned char c : physicalDevice) {
      hash ^= c;
      hash *= 0x100000001b3ull;
    }
    return hash;
  };
  const std::uint64_t a = fnv(0xcbf29ce484222325ull);
  const std::uint64_t b = fnv(0x84222325cbf29ce4ull);
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return text;
}

}  // namespace halvit::os
