#pragma once
// Hardware video encoders through VA-API: each DRM render node is opened and
// asked for H.264, VP9 and AV1 encode entry points. A machine without render
// nodes (or without a VA driver for them) yields an empty list.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvit::os {

struct VaEncodeNode {
  std::filesystem::path path;   // e.g. /dev/dri/renderD128
  std::uint32_t vendorId = 0;   // PCI ids from sysfs; 0 when unknown
  std::uint32_t deviceId = 0;
  std::uint64_t nodeId = 0;     // the node's device number, stable while it exists
  std::string driver;           // the VA driver's vendor string
  bool h264 = false;            // an encode entry point exists for the codec
  bool vp9 = false;
  bool av1 = false;
};

struct VaEncodeScan {
  std::vector<VaEncodeNode> nodes;  // nodes with a VA driver, in name order
  std::vector<std::string> errors;  // one text per node that could not be asked
};

// Scans `driDir` for render nodes. Never throws; a missing folder is an
// empty scan without errors.
VaEncodeScan scanVaEncodeNodes(const std::filesystem::path& driDir = "/dev/dri");

}  // namespace halvit::os
