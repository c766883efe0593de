/*
 * Exercises the pool of NV12 textures and the video-processor converter that fills them, on a
 * simulated D3D11 device. A test sizes the pool, acquires frames that each occupy one of four
 * slots, and reads their pixels back as tightly packed bytes; dropping the last reference to a
 * frame is what returns its slot. Frames keep the pool alive and outlast a resize, so several
 * tests hold old and new frames together. Failures are injected through the simulator and must
 * come back as false or an empty frame.
 */
#include "capture/nv12_texture_pool.h"

#include <gtest/gtest.h>

#include "capture/gpu_nv12_converter.h"

namespace halvit {
namespace {

using os::ComPtr;

class PoolTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests may use the device and
  // pool unchecked.
  void SetUp() override {
    os::d3d11sim::reset();
    os::DxgiAdapterDesc adapter;
    adapter.description = "Simulated GPU";
    adapter.vendorId = 0x10de;
    adapter.luid = 0x42;
    os::d3d11sim::setAdapters({adapter});
    ASSERT_EQ(os::D3D11CreateDevice(nullptr, 0, &device, &context), os::S_OK);
    pool = std::make_shared<Nv12TexturePool>(device, context);
  }
  // Runs before the fixture's members are destroyed, so device, context and pool are still held at
  // this point.
  void TearDown() override { os::d3d11sim::reset(); }

  // Writes a recognisable NV12 picture into a frame's texture: Y = seed + row,
  // UV = seed + 100 + row.
  void paint(INativeFrame& frame, int seed) {
    const int w = frame.width();
    const int h = frame.height();
    // NV12 has h rows of Y, then h / 2 rows of interleaved U and V, all w bytes wide: 64 x 64
    // takes 64 * 96 = 6144 bytes.
    std::vector<std::uint8_t> bytes(static_cast<size_t>(w) * (h + h / 2));
    for (int row = 0; row < h + h / 2; ++row) {
      // Values wrap at 256 through the cast below: with seed 5 and h 360, row 0 holds 5, row 359
      // holds 364 - 256 = 108, and the first UV row holds 105. expectPainted applies the same
      // cast.
      int v = row < h ? seed + row : seed + 100 + (row - h);
      std::fill_n(bytes.begin() + static_cast<size_t>(row) * w, w, static_cast<uint8_t>(v));
    }
    context->UpdateSubresource(frame.texture(), bytes.data(), w);
  }

  void expectPainted(INativeFrame& frame, int seed) {
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(frame.readNv12(out));
    const int w = frame.width();
    const int h = frame.height();
    ASSERT_EQ(out.size(), static_cast<size_t>(w) * (h + h / 2));
    // Looks at the last byte of Y rows and the first byte of UV rows, so row padding left in the
    // copy or a misplaced UV plane shows up as a wrong value.
    for (int row : {0, h / 2, h - 1}) {
      EXPECT_EQ(out[static_cast<size_t>(row) * w + w - 1], static_cast<uint8_t>(seed + row));
    }
    for (int row : {0, h / 2 - 1}) {
      EXPECT_EQ(out[static_cast<size_t>(h + row) * w], static_cast<uint8_t>(seed + 100 + row));
    }
  }

  ComPtr<os::D3D11Device> device;
  ComPtr<os::D3D11DeviceContext> context;
  std::shared_ptr<Nv12TexturePool> pool;
};

TEST_F(PoolTest, FourSlotsThenExhaustedAndAReleasedSlotComesBack) {
  ASSERT_TRUE(pool->resize(1280, 720));
  std::vector<std::shared_ptr<INativeFrame>> held;
  for (int i = 0; i < 4; ++i) {
    auto frame = acquireNativeFrame(pool, 1000 + i);
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(frame->width(), 1280);
    EXPECT_EQ(frame->height(), 720);
    EXPECT_EQ(frame->timestampUs(), 1000 + i);
    EXPECT_EQ(frame->texture()->desc().format, os::DXGI_FORMAT_NV12);
    held.push_back(frame);
  }
  EXPECT_FALSE(acquireNativeFrame(pool, 2000));
  auto* secondTexture = held[1]->texture();
  // The vector holds the only reference to this frame, so erasing it gives the slot back at once;
  // the next acquire must then return the same texture.
  held.erase(held.begin() + 1);
  auto again = acquireNativeFrame(pool, 3000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->texture(), secondTexture);
}

TEST_F(PoolTest, ExhaustedPoolStillReadsHeldFramesBack) {
  ASSERT_TRUE(pool->resize(1280, 720));
  std::vector<std::shared_ptr<INativeFrame>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(acquireNativeFrame(pool, i));
    // Seeds 0, 10, 20 and 30 give each slot its own picture, so a read-back from the wrong slot is
    // noticed.
    paint(*held.back(), 10 * i);
  }
  ASSERT_FALSE(acquireNativeFrame(pool, 5));
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(held[0]->readNv12(out));
  // 1280 * 720 * 3 / 2 bytes.
  EXPECT_EQ(out.size(), 1382400u);
  for (int i = 0; i < 4; ++i) expectPainted(*held[i], 10 * i);
}

// A frame from before a resize still has a slot to give back, but that slot belongs to the
// replaced set. Releasing it must not mark a slot of the new set as free, or two frames would
// share one texture.
TEST_F(PoolTest, ResizeWithStaleFramesNeverFreesASlotOfTheNewSet) {
  ASSERT_TRUE(pool->resize(640, 360));
  auto old1 = acquireNativeFrame(pool, 1);
  auto old2 = acquireNativeFrame(pool, 2);
  paint(*old1, 5);
  ASSERT_TRUE(pool->resize(1280, 720));
  std::vector<std::shared_ptr<INativeFrame>> fresh;
  for (int i = 0; i < 4; ++i) {
    fresh.push_back(acquireNativeFrame(pool, 10 + i));
    ASSERT_TRUE(fresh.back());
    EXPECT_EQ(fresh.back()->width(), 1280);
  }
  // The old frames still read back at their own size through a new staging.
  expectPainted(*old1, 5);
  // Reading 640 x 360, then 1280 x 720, then 640 x 360 again makes the read-back change size in
  // both directions.
  paint(*fresh[0], 40);
  expectPainted(*fresh[0], 40);
  expectPainted(*old1, 5);
  old1.reset();
  old2.reset();
  // All four new slots are still held, so an acquire could only succeed through a wrongly freed
  // one.
  EXPECT_FALSE(acquireNativeFrame(pool, 20)) << "a stale frame freed a slot of the new set";
  // Releasing a current frame does free its slot, which shows the refusal above was not a pool
  // stuck for good.
  fresh.pop_back();
  EXPECT_TRUE(acquireNativeFrame(pool, 21));
}

TEST_F(PoolTest, SameSizeKeepsTexturesAndFailuresReportFalse) {
  ASSERT_TRUE(pool->resize(320, 240));
  auto frame = acquireNativeFrame(pool, 1);
  auto* texture = frame->texture();
  // The frame is held across this call, so its slot must survive it and be reusable after the
  // reset.
  ASSERT_TRUE(pool->resize(320, 240));
  frame.reset();
  EXPECT_EQ(acquireNativeFrame(pool, 2)->texture(), texture);

  os::d3d11sim::failCalls(os::d3d11sim::Call::CreateTexture, os::E_OUTOFMEMORY, 2);
  EXPECT_FALSE(pool->resize(640, 480));
  // After a failed resize the pool hands out nothing, not even a texture of the earlier 320 x 240
  // size.
  EXPECT_FALSE(acquireNativeFrame(pool, 3));
  EXPECT_FALSE(pool->resize(0, 480));
  auto none = std::make_shared<Nv12TexturePool>(nullptr, nullptr);
  EXPECT_FALSE(none->resize(640, 480));
}

TEST_F(PoolTest, ReadBackFailsOnRemovedDeviceOrMapFailure) {
  ASSERT_TRUE(pool->resize(64, 64));
  auto frame = acquireNativeFrame(pool, 1);
  std::vector<std::uint8_t> out;
  os::d3d11sim::failCalls(os::d3d11sim::Call::Map, os::E_FAIL);
  EXPECT_FALSE(frame->readNv12(out));
  // The injected Map failure applies to one call, and the same frame reads back normally
  // afterwards.
  EXPECT_TRUE(frame->readNv12(out));
  os::d3d11sim::removeDevice(device.get());
  EXPECT_FALSE(frame->readNv12(out));
}

TEST_F(PoolTest, LastFrameReleasesThePoolAndItsTextures) {
  ASSERT_TRUE(pool->resize(64, 64));
  auto frame = acquireNativeFrame(pool, 1);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(frame->readNv12(out));
  EXPECT_EQ(device->liveTextures(), 5);  // four slots and the shared staging
  // Drops only the test's own reference. The frame still owns the pool, so all five textures stay
  // until the frame goes too.
  pool.reset();
  EXPECT_EQ(device->liveTextures(), 5);
  frame.reset();
  EXPECT_EQ(device->liveTextures(), 0);
}

// Studio-range BT.709 references for full-range RGB inputs.
TEST_F(PoolTest, VideoProcessorConvertsCropToBt709StudioRange) {
  const int w = 64, h = 32;
  os::D3D11Texture2DDesc desc;
  desc.width = w;
  desc.height = h;
  desc.format = os::DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.bindFlags = os::D3D11_BIND_SHADER_RESOURCE;
  ComPtr<os::D3D11Texture2D> input;
  ASSERT_EQ(device->CreateTexture2D(desc, &input), os::S_OK);
  // Left half red, right half white; alpha 0 must not matter.
  std::vector<std::uint8_t> bgra(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &bgra[(static_cast<size_t>(y) * w + x) * 4];
      if (x < w / 2) {
        // Bytes run B, G, R, A, so 255 in p[2] alone is pure red.
        p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 0;
      } else {
        p[0] = p[1] = p[2] = 255, p[3] = 0;
      }
    }
  context->UpdateSubresource(input.get(), bgra.data(), w * 4);

  GpuNv12Converter converter(device, context);
  // Crop 16x8 at (24, 8): 8 red columns then 8 white ones.
  ASSERT_TRUE(converter.ensureVideoProcessor(w, h, 16, 8));
  ASSERT_TRUE(pool->resize(16, 8));
  auto frame = acquireNativeFrame(pool, 1);
  ASSERT_TRUE(converter.blit(input.get(), 24, 8, 16, 8, frame->texture()));
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(frame->readNv12(out));
  ASSERT_EQ(out.size(), 16u * 12u);
  // Y = 16 + 219 * 0.2126 = 62.6 for red and 16 + 219 = 235 for white. Cb = 128 - 224 * 0.2126 /
  // 1.8556 = 102.3, and Cr = 128 + 224 / 2 = 240. The UV plane starts at byte 16 * 8, and its
  // bytes 14 and 15 are the last pair, where white has neutral chroma of 128.
  EXPECT_NEAR(out[0], 63, 1);          // red Y
  EXPECT_NEAR(out[15], 235, 1);        // white Y
  EXPECT_NEAR(out[16 * 8 + 0], 102, 1);  // red Cb
  EXPECT_NEAR(out[16 * 8 + 1], 240, 1);  // red Cr
  EXPECT_NEAR(out[16 * 8 + 14], 128, 1);
  EXPECT_NEAR(out[16 * 8 + 15], 128, 1);

  // The CPU road gives the same bytes.
  os::D3D11MappedSubresource mapped;
  ASSERT_TRUE(converter.convertAndMap(input.get(), 24, 8, 16, 8, &mapped));
  std::vector<std::uint8_t> cpu;
  // The mapped memory has to be copied out before unmapStaging ends the mapping.
  copyMappedNv12(mapped, 16, 8, cpu);
  converter.unmapStaging();
  EXPECT_EQ(cpu, out);

  // A crop outside the input and a removed device both fail.
  EXPECT_FALSE(converter.blit(input.get(), 56, 8, 16, 8, frame->texture()));
  os::d3d11sim::removeDevice(device.get());
  EXPECT_FALSE(converter.blit(input.get(), 24, 8, 16, 8, frame->texture()));
}

TEST_F(PoolTest, NoVideoProcessorMeansNoConversion) {
  os::DxgiAdapterDesc bare;
  bare.videoProcessor = false;
  ComPtr<os::D3D11Device> dev;
  ComPtr<os::D3D11DeviceContext> ctx;
  ASSERT_EQ(os::D3D11CreateDevice(&bare, 0, &dev, &ctx), os::S_OK);
  GpuNv12Converter converter(dev, ctx);
  EXPECT_FALSE(converter.ensureVideoProcessor(64, 64, 64, 64));
  os::d3d11sim::failCalls(os::d3d11sim::Call::CreateVideoProcessor, os::E_FAIL);
  GpuNv12Converter other(device, context);
  EXPECT_FALSE(other.ensureVideoProcessor(64, 64, 64, 64));
  // The same converter succeeds on the second try, so a failed creation is not remembered.
  EXPECT_TRUE(other.ensureVideoProcessor(64, 64, 64, 64));
}

}  // namespace
}  // namespace halvit
