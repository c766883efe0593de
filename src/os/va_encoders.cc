/*
 * Finds render nodes by file name, opens each one and asks its VA driver which codecs it can
 * encode. A node that cannot be opened or initialised adds an error text and the scan goes on with
 * the next. The descriptor and display of a node are released before the next is tried, so the
 * result holds plain data only.
 */
#include "os/va_encoders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drm.h>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace halvit::os {
namespace {

std::uint32_t readHexFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text)) return 0;
  try {
    // Base 16 accepts the "0x" prefix: "0x8086" reads as 32902. Text that is no number throws and
    // ends as 0.
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
  } catch (...) {
    return 0;
  }
}

bool hasEncodeEntry(VADisplay display, VAProfile profile) {
  // The query writes into the caller's array without being told its size, so the array must hold
  // the driver's maximum.
  const int max = vaMaxNumEntrypoints(display);
  if (max <= 0) return false;
  std::vector<VAEntrypoint> entries(static_cast<std::size_t>(max));
  int count = 0;
  if (vaQueryConfigEntrypoints(display, profile, entries.data(), &count) != VA_STATUS_SUCCESS)
    return false;
  // Either the normal or the low-power slice encoder counts.
  for (int i = 0; i < count; ++i)
    if (entries[i] == VAEntrypointEncSlice || entries[i] == VAEntrypointEncSliceLP) return true;
  return false;
}

// Takes the place of libva's default info output, so a scan prints no driver messages.
void silence(void*, const char*) {}

}  // namespace

VaEncodeScan scanVaEncodeNodes(const std::filesystem::path& driDir) {
  VaEncodeScan scan;
  std::error_code ec;
  std::vector<std::filesystem::path> paths;
  // The error_code forms keep a missing or unreadable folder from throwing; the loop just ends.
  for (std::filesystem::directory_iterator it(driDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0) paths.push_back(it->path());
  }
  // Directory order is unspecified; sorting gives a repeatable result.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      scan.errors.push_back(path.string() + ": cannot open");
      continue;
    }
    VaEncodeNode node;
    node.path = path;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      node.nodeId = static_cast<std::uint64_t>(st.st_rdev);
      // Device 226:128 leads to /sys/dev/char/226:128/device, where the ids are read.
      const std::filesystem::path sys = std::filesystem::path("/sys/dev/char") /
                                        (std::to_string(major(st.st_rdev)) + ":" +
                                         std::to_string(minor(st.st_rdev))) / "device";
      node.vendorId = readHexFile(sys / "vendor");
      node.deviceId = readHexFile(sys / "device");
    }
    VADisplay display = vaGetDisplayDRM(fd);
    int majorVersion = 0, minorVersion = 0;
    if (display == nullptr) {
      scan.errors.push_back(path.string() + ": no VA display");
    } else {
      vaSetInfoCallback(display, &silence, nullptr);
      const VAStatus status = vaInitialize(display, &majorVersion, &minorVersion);
      if (status != VA_STATUS_SUCCESS) {
        scan.errors.push_back(path.string() + ": " + vaErrorStr(status));
      } else {
        if (const char* vendor = vaQueryVendorString(display)) node.driver = vendor;
        // One H.264 profile with an encoder is enough.
        node.h264 = hasEncodeEntry(display, VAProfileH264ConstrainedBaseline) ||
                    hasEncodeEntry(display, VAProfileH264Main) ||
                    hasEncodeEntry(display, VAProfileH264High);
        node.vp9 = hasEncodeEntry(display, VAProfileVP9Profile0);
        node.av1 = hasEncodeEntry(display, VAProfileAV1Profile0);
        // Added even when all three codec flags are false.
        scan.nodes.push_back(node);
      }
      // Also needed after a failed vaInitialize, to free the display, and before the close,
      // because the display works on fd.
      vaTerminate(display);
    }
    ::close(fd);
  }
  return scan;
}

}  // namespace halvit::os
