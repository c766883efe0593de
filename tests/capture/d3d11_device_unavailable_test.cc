// The shared device on a machine without a GPU adapter. Its own process.
// The simulated adapters are for tests alone: a fixture named in the
// environment, as the program's user could, turns none on.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "capture/d3d11_device.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

TEST(SharedDeviceUnavailable, OneLineAndEveryAccessorEmpty) {
  const auto fixture = std::filesystem::temp_directory_path() /
                       ("halvit-no-adapters-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(fixture) << "vendor=0x10de device=0x2684 luid=0x7 name=Simulated GPU\n";
  ::setenv("HALVIT_GPU_ADAPTER_FIXTURE", fixture.c_str(), 1);
  testing::LogCapture logs("no-device");
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([] {
      EXPECT_FALSE(sharedD3D11DevicePtr());
      EXPECT_FALSE(sharedD3D11Context());
      EXPECT_EQ(sharedD3D11AdapterLuid(), 0u);
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_NE(sharedD3D11Device(), nullptr);
  EXPECT_FALSE(sharedD3D11Device()->device);
  EXPECT_EQ(logs.count("[video] shared GPU device unavailable (0x887A0004, simulated GPU layer "
                       "without an adapter) - capture and encode fall back to CPU frames"),
            1);
  EXPECT_EQ(logs.count("shared GPU device (simulated) created"), 0);
  // No device, no lock to take.
  EXPECT_FALSE(lockSharedD3D11Context(nullptr).owns_lock());
  std::filesystem::remove(fixture);
}

}  // namespace
}  // namespace halvit
