/*
 * Exercises a simulated Direct3D 11 device: which textures it creates, how pixels travel from a
 * default texture through a staging copy into mapped memory, how injected failures and device
 * removal surface, and how adapters are read from a text fixture. The adapter list and the failure
 * knobs are shared by the whole process, so the fixture class resets them around each of its tests
 * and the adapter test does so itself. The lifetime test passes its own adapter description and
 * needs no list.
 */
#include "os/d3d11.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace halvit::os {
namespace {

class D3D11Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    d3d11sim::reset();
    DxgiAdapterDesc a;
    a.description = "Sim";
    a.luid = 9;
    d3d11sim::setAdapters({a});
    // A null adapter relies on the list set just above; with an empty list the same call returns
    // DXGI_ERROR_UNSUPPORTED.
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, &device, &context),
              S_OK);
  }
  void TearDown() override { d3d11sim::reset(); }

  // Staging textures get CPU read access and no bind flags, because a staging texture with a bind
  // flag is refused.
  D3D11Texture2DDesc desc(int w, int h, DxgiFormat f, D3D11Usage usage) {
    D3D11Texture2DDesc d;
    d.width = w;
    d.height = h;
    d.format = f;
    d.usage = usage;
    if (usage == D3D11Usage::Staging) {
      d.cpuAccessFlags = D3D11_CPU_ACCESS_READ;
    } else {
      d.bindFlags = D3D11_BIND_RENDER_TARGET;
    }
    return d;
  }

  // These outlive TearDown: they are released when the fixture object is destroyed, after the
  // simulator has been reset.
  ComPtr<D3D11Device> device;
  ComPtr<D3D11DeviceContext> context;
};

TEST_F(D3D11Sim, TextureCreationRules) {
  // NV12 stores colour at half size both ways, so a width of 1921 is refused there, while BGRA
  // accepts 1921x1081.
  struct Case {
    int w, h;
    DxgiFormat format;
    D3D11Usage usage;
    HRESULT want;
  } cases[] = {
      {1920, 1080, DXGI_FORMAT_NV12, D3D11Usage::Default, S_OK},
      {1921, 1080, DXGI_FORMAT_NV12, D3D11Usage::Default, E_INVALIDARG},
      {1921, 1081, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11Usage::Staging, S_OK},
      {0, 16, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11Usage::Default, E_INVALIDARG},
      {16, 16, DXGI_FORMAT_UNKNOWN, D3D11Usage::Default, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    ComPtr<D3D11Texture2D> t;
    EXPECT_EQ(device->CreateTexture2D(desc(c.w, c.h, c.format, c.usage), &t), c.want)
        << c.w << "x" << c.h;
    EXPECT_EQ(static_cast<bool>(t), c.want == S_OK);
  }
  auto staging = desc(16, 16, DXGI_FORMAT_NV12, D3D11Usage::Staging);
  staging.bindFlags = D3D11_BIND_SHADER_RESOURCE;
  ComPtr<D3D11Texture2D> t;
  EXPECT_EQ(device->CreateTexture2D(staging, &t), E_INVALIDARG);
}

TEST_F(D3D11Sim, OnlyStagingMapsAndCopiesCarryPixelsWithAPaddedPitch) {
  ComPtr<D3D11Texture2D> gpu, staging, other;
  ASSERT_EQ(device->CreateTexture2D(desc(10, 4, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11Usage::Default),
                                    &gpu),
            S_OK);
  ASSERT_EQ(device->CreateTexture2D(
                desc(10, 4, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11Usage::Staging), &staging),
            S_OK);
  ASSERT_EQ(device->CreateTexture2D(
                desc(12, 4, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11Usage::Staging), &other),
            S_OK);
  // Ten BGRA pixels make a 40-byte row. The 160 byte values are all different, so a misplaced byte
  // shows.
  std::vector<uint8_t> rows(40 * 4);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i);
  context->UpdateSubresource(gpu.get(), rows.data(), 40);
  D3D11MappedSubresource m;
  EXPECT_EQ(context->Map(gpu.get(), 0, &m), E_INVALIDARG);
  context->CopyResource(staging.get(), gpu.get());
  context->CopyResource(other.get(), gpu.get());  // size mismatch: nothing
  ASSERT_EQ(context->Map(staging.get(), 0, &m), S_OK);
  EXPECT_GT(m.rowPitch, 40u);
  // Rows must be stepped by the mapped pitch, not by 40: the last byte is number 159 in the source
  // but lies further on in the mapping.
  EXPECT_EQ(m.data[3 * m.rowPitch + 39], rows[3 * 40 + 39]);
  EXPECT_EQ(context->Map(staging.get(), 0, &m), E_INVALIDARG);  // already mapped
  context->Unmap(staging.get(), 0);
  ASSERT_EQ(context->Map(other.get(), 0, &m), S_OK);
  // Byte 39 would read 39 had the mismatched copy gone through.
  EXPECT_EQ(m.data[39], 0);
  context->Unmap(other.get(), 0);
}

TEST_F(D3D11Sim, KnobsFailCountedCallsAndRemovalIsFinal) {
  // The count of 2 makes exactly two creations fail; the third succeeds without a reset.
  d3d11sim::failCalls(d3d11sim::Call::CreateTexture, E_OUTOFMEMORY, 2);
  ComPtr<D3D11Texture2D> t;
  const auto d = desc(16, 16, DXGI_FORMAT_NV12, D3D11Usage::Default);
  EXPECT_EQ(device->CreateTexture2D(d, &t), E_OUTOFMEMORY);
  EXPECT_EQ(device->CreateTexture2D(d, &t), E_OUTOFMEMORY);
  EXPECT_EQ(device->CreateTexture2D(d, &t), S_OK);

  d3d11sim::failCalls(d3d11sim::Call::CreateDevice, DXGI_ERROR_UNSUPPORTED);
  ComPtr<D3D11Device> second;
  EXPECT_EQ(D3D11CreateDevice(nullptr, 0, &second, nullptr), DXGI_ERROR_UNSUPPORTED);
  EXPECT_FALSE(second);

  EXPECT_EQ(device->GetDeviceRemovedReason(), S_OK);
  d3d11sim::removeDevice(device.get(), DXGI_ERROR_DEVICE_HUNG);
  d3d11sim::removeDevice(device.get());  // the first reason stays
  EXPECT_EQ(device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_HUNG);
  // After removal, creation returns the removal reason instead of its usual result.
  EXPECT_EQ(device->CreateTexture2D(d, &t), DXGI_ERROR_DEVICE_HUNG);
  t.reset();
  EXPECT_EQ(device->liveTextures(), 0);
}

TEST(D3D11Adapters, NoneWithoutFixtureAndParsedFromOne) {
  d3d11sim::reset();
  EXPECT_TRUE(enumerateAdapters().empty());
  ComPtr<D3D11Device> device;
  EXPECT_EQ(D3D11CreateDevice(nullptr, 0, &device, nullptr), DXGI_ERROR_UNSUPPORTED);

  auto file = std::filesystem::temp_directory_path() /
              ("halvit-d3d11-" + std::to_string(::getpid()) + ".txt");
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // loaded. The malformed vendor line is skipped without failing the load.
  std::ofstream(file) << "# two adapters and a bad line\n"
                         "vendor=0x10de device=0x2684 luid=0x200000001 name=NVIDIA GeForce X\n"
                         "vendor=oops\n"
                         "vendor=0x8086 device=0x9a49 luid=5 videoProcessor=0 multithread=0\n";
  ASSERT_TRUE(d3d11sim::loadAdapterFixture(file));
  auto adapters = enumerateAdapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].description, "NVIDIA GeForce X");
  EXPECT_EQ(adapters[0].vendorId, 0x10deu);
  EXPECT_EQ(adapters[0].deviceId, 0x2684u);
  // This value needs more than 32 bits; cut to 32 it would read 1.
  EXPECT_EQ(adapters[0].luid, 0x200000001ull);
  // The first adapter's line doesn't mention videoProcessor, so this checks that it defaults to
  // on.
  EXPECT_TRUE(adapters[0].videoProcessor);
  EXPECT_FALSE(adapters[1].videoProcessor);
  EXPECT_FALSE(adapters[1].multithread);

  ComPtr<D3D11DeviceContext> context;
  ASSERT_EQ(D3D11CreateDevice(&adapters[1], 0, &device, &context), S_OK);
  // A capability switched off in the fixture shows up as a missing interface on a device that is
  // still created.
  EXPECT_FALSE(context->queryMultithread());
  ComPtr<D3D11VideoDevice> video;
  EXPECT_EQ(device->queryVideoDevice(&video), E_NOINTERFACE);
  EXPECT_FALSE(d3d11sim::loadAdapterFixture(file.string() + ".missing"));
  std::filesystem::remove(file);
  d3d11sim::reset();
}

TEST(D3D11Lifetime, ContextAndMultithreadKeepTheDeviceAlive) {
  DxgiAdapterDesc a;
  ComPtr<D3D11Device> device;
  ComPtr<D3D11DeviceContext> context;
  ASSERT_EQ(D3D11CreateDevice(&a, 0, &device, &context), S_OK);
  auto multithread = context->queryMultithread();
  ASSERT_TRUE(multithread);
  // The setter returns the previous state, hence false although protection is now on.
  EXPECT_FALSE(multithread->SetMultithreadProtected(true));
  EXPECT_TRUE(multithread->GetMultithreadProtected());
  device.reset();
  context.reset();
  // Still usable through the last reference.
  EXPECT_TRUE(multithread->GetMultithreadProtected());
}

}  // namespace
}  // namespace halvit::os
