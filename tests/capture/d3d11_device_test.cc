// The shared device on an adapter without multithread protection. Its own
// process: the device is made once per process.
#include "capture/d3d11_device.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "capture/nv12_texture_pool.h"
#include "os/d3d11.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

class SharedDeviceTest : public ::testing::Test {
 protected:
  // The adapter list must be loaded before any test asks for the shared device, because later
  // calls get the device already made.
  static void SetUpTestSuite() {
    auto fixture = std::filesystem::temp_directory_path() /
                   ("halvit-adapters-" + std::to_string(::getpid()) + ".txt");
    // The first entry is the one the tests expect to be used. Its luid needs more than 32 bits, so
    // an identifier cut to its low half would read 2 and fail.
    std::ofstream(fixture) << "# test machine\n"
                              "vendor=0x8086 device=0x9a49 luid=0x100000002 multithread=0 "
                              "name=Simulated Iris Xe\n"
                              "vendor=0x10de device=0x2684 luid=0x7\n";
    ASSERT_TRUE(os::d3d11sim::loadAdapterFixture(fixture));
    // The log spans the whole suite, since the creation messages appear once, whichever test
    // triggers them.
    logs = new testing::LogCapture("shared-device");
  }
  static void TearDownTestSuite() {
    delete logs;
    logs = nullptr;
  }
  static testing::LogCapture* logs;
};
testing::LogCapture* SharedDeviceTest::logs = nullptr;

// Each thread fills its own pointer and both are joined before the comparison. The context must
// belong to the device the other thread received, and a single creation line shows that the race
// made only one.
TEST_F(SharedDeviceTest, ConcurrentFirstCallersShareOneDevice) {
  os::ComPtr<os::D3D11Device> a;
  os::ComPtr<os::D3D11DeviceContext> b;
  std::thread t1([&] { a = sharedD3D11DevicePtr(); });
  std::thread t2([&] { b = sharedD3D11Context(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->device(), a.get());
  EXPECT_EQ(sharedD3D11DevicePtr().get(), a.get());
  EXPECT_EQ(a->adapter().description, "Simulated Iris Xe");
  EXPECT_EQ(sharedD3D11AdapterLuid(), 0x100000002ull);
  EXPECT_FALSE(sharedD3D11Device()->multithreadProtected);
  EXPECT_EQ(logs->count("[video] shared GPU device (simulated) created (capture and encode)"), 1);
  EXPECT_EQ(logs->count("[video] shared GPU device (simulated): no multithread protection - "
                        "relying on caller-side locking alone"),
            1);
}

TEST_F(SharedDeviceTest, UnprotectedContextIsSerialisedByTheProcessLock) {
  auto device = sharedD3D11DevicePtr();
  auto context = sharedD3D11Context();
  ASSERT_TRUE(device && context);
  // Without the lock, two threads inside the context at once are seen.
  auto makeStaging = [&] {
    os::D3D11Texture2DDesc d;
    d.width = 1280;
    d.height = 720;
    d.format = os::DXGI_FORMAT_NV12;
    d.usage = os::D3D11Usage::Staging;
    d.cpuAccessFlags = os::D3D11_CPU_ACCESS_READ;
    os::ComPtr<os::D3D11Texture2D> t;
    EXPECT_EQ(device->CreateTexture2D(d, &t), os::S_OK);
    return t;
  };
  // Each thread copies between its own textures, so the context is all they share. The loop ends
  // at the first overlap seen, or after 20000 copies.
  auto unlocked = [&] {
    auto src = makeStaging();
    auto dst = makeStaging();
    for (int i = 0; i < 20000 && context->unprotectedOverlaps() == 0; ++i)
      context->CopyResource(dst.get(), src.get());
  };
  std::thread u1(unlocked), u2(unlocked);
  u1.join();
  u2.join();
  // This proves that overlaps are detected at all; without it, an unchanged count below would mean
  // nothing.
  ASSERT_GT(context->unprotectedOverlaps(), 0u);

  // The counter keeps the overlaps provoked above, so the locked part is compared with this value
  // and not with zero.
  const auto before = context->unprotectedOverlaps();
  auto pool = std::make_shared<Nv12TexturePool>(device, context);
  ASSERT_TRUE(pool->resize(1280, 720));
  // The readers take no lock themselves; readNv12 has to do the serialising.
  auto reader = [&] {
    auto frame = acquireNativeFrame(pool, 1);
    ASSERT_TRUE(frame);
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(frame->readNv12(out));
  };
  std::thread r1(reader), r2(reader);
  r1.join();
  r2.join();
  EXPECT_EQ(context->unprotectedOverlaps(), before);
}

// The capture resizes its pool with the context lock held while an encoder
// reads a frame back: the two must not wait on each other.
TEST_F(SharedDeviceTest, ReadBackBesideAResizeUnderTheContextLock) {
  auto pool = std::make_shared<Nv12TexturePool>(sharedD3D11DevicePtr(), sharedD3D11Context());
  ASSERT_TRUE(pool->resize(640, 360));
  // This frame is taken at 640x360 and must stay readable at that size while the pool changes
  // underneath it.
  auto held = acquireNativeFrame(pool, 1);
  ASSERT_TRUE(held);
  std::atomic<int> reads{0};
  std::thread capture([&] {
    for (int i = 0; reads.load() < 200; ++i) {
      // The lock lives for one pass, covering both the resize and the acquire, and its release
      // lets the reader in. A deadlock would show as a hang.
      auto lock = lockSharedD3D11Context(pool->context.get());
      ASSERT_TRUE(lock.owns_lock());
      // The width alternates between 640 and 320, so every pass is a real change of size.
      ASSERT_TRUE(pool->resize(i & 1 ? 320 : 640, 180));
      acquireNativeFrame(pool, i);
    }
  });
  std::vector<std::uint8_t> out;
  for (; reads.load() < 200; reads.fetch_add(1)) ASSERT_TRUE(held->readNv12(out));
  capture.join();
  // NV12 takes one and a half bytes per pixel: 360 rows of luma plus 180 of chroma make 540 rows
  // of 640 bytes.
  EXPECT_EQ(out.size(), 640u * 540u);
}

}  // namespace
}  // namespace halvit
