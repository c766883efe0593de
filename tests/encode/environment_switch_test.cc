// The process-wide inventory reads "HALVIT_MF_VP9" and "HALVIT_MF_AV1" from
// the real environment, once: "no" switches AV1 off before any AV1 search,
// "false" leaves VP9 on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "encode/hardware_inventory.h"
#include "simulated_encoder_platform.h"

namespace halvit {
namespace {

using namespace halvit::testing;

TEST(EnvironmentSwitches, ReadOnceFromTheProcessEnvironment) {
  SimulatedEncoderMachine m;
  m.adapters = {adapter(0x10DE, 0x2684, 1)};
  m.transforms = {{0, "NVENC H.264", 0x10DE, 1}, {1, "NVENC VP9", 0x10DE, 1},
                  {2, "NVENC AV1", 0x10DE, 1}};
  auto counters = std::make_shared<SimulatedCounters>();
  setEncoderPlatformForTesting(std::make_unique<SimulatedEncoderPlatform>(m, counters));
  ::setenv("HALVIT_MF_AV1", "no", 1);
  ::setenv("HALVIT_MF_VP9", "false", 1);
  EXPECT_FALSE(isHardwareCodecAvailable(kCodecAv1));
  EXPECT_TRUE(isHardwareCodecAvailable(kCodecVp9));
  EXPECT_TRUE(isHardwareCodecAvailable(kCodecH264));
  EXPECT_EQ(counters->searches[kCodecAv1].load(), 0);
  EXPECT_FALSE(canEncodeWith(kCodecAv1, "ven_10de:dev_2684"));
  EXPECT_TRUE(canEncodeWith(kCodecVp9, "ven_10de:dev_2684"));
  // Read once: a later change is not seen.
  ::setenv("HALVIT_MF_AV1", "1", 1);
  EXPECT_FALSE(isHardwareCodecAvailable(kCodecAv1));
  ::unsetenv("HALVIT_MF_AV1");
  ::unsetenv("HALVIT_MF_VP9");
}

}  // namespace
}  // namespace halvit
