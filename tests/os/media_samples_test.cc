// The media objects between an encoder and its transform: attribute kinds,
// joining a sample's buffers, GPU-surface buffers and the device manager.
#include "os/media_samples.h"

#include <gtest/gtest.h>

#include <cstring>

namespace halvit::os {
namespace {

TEST(MediaSamples, AttributesKeepTheirKind) {
  ComPtr<MfAttributes> a;
  ASSERT_EQ(MFCreateAttributes(&a), S_OK);
  a->SetUINT32(MfKey::AvgBitrate, 7);
  a->SetUINT64(MfKey::FrameSize, packPair(640, 360));
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::vector<std::uint8_t> blob;
  EXPECT_EQ(a->GetUINT32(MfKey::AvgBitrate, &u32), S_OK);
  EXPECT_EQ(u32, 7u);
  // The stored value is 64 bits wide. Asking for 32 is an error, not a silent cut, and differs
  // from the error for a key that was never set.
  EXPECT_EQ(a->GetUINT32(MfKey::FrameSize, &u32), E_INVALIDARG);
  EXPECT_EQ(a->GetUINT64(MfKey::FrameSize, &u64), S_OK);
  // packPair puts its first argument, the width, in the upper 32 bits.
  EXPECT_EQ(u64 >> 32, 640u);
  EXPECT_EQ(a->GetBlob(MfKey::MpegSequenceHeader, &blob), MF_E_ATTRIBUTENOTFOUND);
  // The fallback is also returned when the key exists but holds another kind.
  EXPECT_EQ(a->uint32Or(MfKey::FrameSize, 9), 9u);
}

TEST(MediaSamples, ContiguousBufferJoinsWhatWasWritten) {
  ComPtr<MfSample> sample;
  ASSERT_EQ(MFCreateSample(&sample), S_OK);
  // The sample has no time yet either, so this also shows that the null pointer is reported first.
  EXPECT_EQ(sample->GetSampleTime(nullptr), E_POINTER);
  std::int64_t t = 0;
  EXPECT_EQ(sample->GetSampleTime(&t), MF_E_NO_SAMPLE_TIMESTAMP);
  for (const char* part : {"abc", "defg"}) {
    ComPtr<MfMediaBuffer> b;
    ASSERT_EQ(MFCreateMemoryBuffer(16, &b), S_OK);
    std::uint8_t* data = nullptr;
    ASSERT_EQ(b->Lock(&data, nullptr, nullptr), S_OK);
    EXPECT_EQ(b->Lock(&data, nullptr, nullptr), E_FAIL);  // one lock at a time
    // data still comes from the first Lock, so the refused second one must leave the pointer as it
    // was.
    std::memcpy(data, part, std::strlen(part));
    b->Unlock();
    // Writing through the pointer does not set the length. The join goes by this value, 3 + 4 = 7
    // bytes, and not by the 16 allocated for each buffer.
    b->SetCurrentLength(static_cast<std::uint32_t>(std::strlen(part)));
    // 17 is more than the 16 bytes allocated. The refusal must keep the earlier length, or the
    // joined text below would differ.
    EXPECT_EQ(b->SetCurrentLength(17), E_INVALIDARG);
    sample->AddBuffer(b.get());
  }
  ComPtr<MfMediaBuffer> joined;
  ASSERT_EQ(sample->ConvertToContiguousBuffer(&joined), S_OK);
  std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  ASSERT_EQ(joined->Lock(&data, nullptr, &length), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "abcdefg");
  joined->Unlock();
  // The joined buffer takes the place of the two parts in the sample.
  EXPECT_EQ(sample->bufferCount(), 1u);
}

TEST(MediaSamples, SurfaceBuffersAndTheDeviceManager) {
  DxgiAdapterDesc gpu;
  gpu.luid = 0x33;
  ComPtr<D3D11Device> device;
  ASSERT_EQ(D3D11CreateDevice(&gpu, 0, &device, nullptr), S_OK);
  D3D11Texture2DDesc desc;
  desc.width = 64;
  desc.height = 32;
  desc.format = DXGI_FORMAT_NV12;
  ComPtr<D3D11Texture2D> texture;
  ASSERT_EQ(device->CreateTexture2D(desc, &texture), S_OK);
  ComPtr<MfMediaBuffer> surface;
  ASSERT_EQ(MFCreateDXGISurfaceBuffer(texture.get(), 0, false, &surface), S_OK);
  EXPECT_EQ(surface->texture(), texture.get());
  std::uint32_t length = 0;
  EXPECT_EQ(surface->GetContiguousLength(&length), S_OK);
  // NV12 has one luma byte per pixel and half as much again for chroma: 64 * 32 * 3 / 2 = 3072.
  EXPECT_EQ(length, 64u * 32u * 3u / 2u);
  std::uint8_t* data = nullptr;
  EXPECT_TRUE(failed(surface->Lock(&data, nullptr, nullptr)));
  EXPECT_EQ(MFCreateDXGISurfaceBuffer(texture.get(), 1, false, &surface), E_INVALIDARG);

  std::uint32_t token = 0;
  ComPtr<MfDxgiDeviceManager> manager;
  ASSERT_EQ(MFCreateDXGIDeviceManager(&token, &manager), S_OK);
  // Only the token handed out with this manager may set its device. A wrong one is refused and
  // leaves the manager without a device.
  EXPECT_EQ(manager->ResetDevice(device.get(), token + 1), E_INVALIDARG);
  EXPECT_FALSE(manager->device());
  EXPECT_EQ(manager->ResetDevice(device.get(), token), S_OK);
  EXPECT_EQ(manager->device().get(), device.get());
  device->markRemoved(DXGI_ERROR_DEVICE_HUNG);
  ComPtr<MfDxgiDeviceManager> second;
  ASSERT_EQ(MFCreateDXGIDeviceManager(&token, &second), S_OK);
  // The token is right this time, so the failure comes from the device: the reason it was removed
  // is passed on unchanged.
  EXPECT_EQ(second->ResetDevice(device.get(), token), DXGI_ERROR_DEVICE_HUNG);
}

}  // namespace
}  // namespace halvit::os
