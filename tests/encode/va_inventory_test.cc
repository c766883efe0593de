// The process-wide inventory on this machine: VA-API over DRM render nodes,
// of which there are none here, so nothing is offered in hardware and that
// is logged.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/video_codecs/sdp_video_format.h"
#include "support/log_capture.h"
#include "encode/hardware_inventory.h"
#include "os/va_encoders.h"

namespace halvit {
namespace {

TEST(VaInventory, MachineWithoutRenderNodesHasNoHardwareEncoders) {
  // Capturing has to begin before the first question to the inventory. The checks below expect
  // each message exactly once although several questions are asked, so a line written earlier
  // would be missed.
  testing::LogCapture logs("encode-va");
  ASSERT_FALSE(std::filesystem::exists("/dev/dri/renderD128"))
      << "this test describes a machine without render nodes";
  for (int codec = 0; codec < 3; ++codec) EXPECT_FALSE(isHardwareCodecAvailable(codec));
  EXPECT_TRUE(hardwareEncoderDevices().empty());
  EXPECT_TRUE(hardwareH264Formats().empty());
  EXPECT_FALSE(canEncodeWith(kCodecH264, "auto"));
  EXPECT_EQ(logs.settledLines("[codec] no hardware H.264 encoder on this machine").size(), 1u);
  EXPECT_EQ(logs.settledLines("[codec] no hardware AV1 encoder on this machine").size(), 1u);
  EXPECT_EQ(logs.settledLines("[codec] no hardware encoder devices found").size(), 1u);
}

// A missing folder and a folder without nodes are both ordinary results: no nodes and no errors.
// The by-path subfolder checks that an entry which is not a render node is skipped quietly.
TEST(VaInventory, ScanOfFoldersWithoutNodes) {
  const auto missing = os::scanVaEncodeNodes("/nonexistent/dri");
  EXPECT_TRUE(missing.nodes.empty());
  EXPECT_TRUE(missing.errors.empty());
  const auto folder = std::filesystem::temp_directory_path() / "halvit-empty-dri";
  // Succeeds as well when an earlier run left the folder behind, so the test can be repeated
  // without cleaning up.
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(folder / "by-path");
  const auto empty = os::scanVaEncodeNodes(folder);
  EXPECT_TRUE(empty.nodes.empty());
  EXPECT_TRUE(empty.errors.empty());
}

// Order matters in this list, since formats are offered by preference. The profile-level-id is
// three hex bytes for profile, constraint flags and level: 34 is 52, level 5.2, and 1f is 31,
// level 3.1.
TEST(VaInventory, StandardH264FormatsAreHighThenBaseline) {
  const auto formats = standardH264Formats();
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[0].name, "H264");
  EXPECT_EQ(formats[0].parameters.at("profile-level-id"), "640c34");
  EXPECT_EQ(formats[0].parameters.at("packetization-mode"), "1");
  EXPECT_EQ(formats[1].parameters.at("profile-level-id"), "42e01f");
  EXPECT_TRUE(formats[0].scalability_modes.empty());
}

}  // namespace
}  // namespace halvit
