/*
 * Hands out the pool's textures as frames, takes the slots back, and copies a frame into CPU
 * memory on request. Acquiring marks a slot and records the current generation; destroying the
 * frame returns both, and a resize in between turns that return into a no-op. Each frame holds its
 * own references to the pool and the texture, so both live at least as long as the frame.
 * Read-backs share one staging texture and therefore run one at a time.
 */
#include "capture/nv12_texture_pool.h"

#include <cstring>

#include "capture/d3d11_device.h"

namespace halvit {

namespace {

os::D3D11Texture2DDesc poolTextureDesc(int w, int h) {
  os::D3D11Texture2DDesc desc;
  desc.width = w;
  desc.height = h;
  desc.format = os::DXGI_FORMAT_NV12;
  // Default usage keeps the texture in GPU memory, out of reach of a CPU mapping; this is why
  // readNv12 goes through a staging copy.
  desc.usage = os::D3D11Usage::Default;
  desc.bindFlags = os::D3D11_BIND_RENDER_TARGET | os::D3D11_BIND_SHADER_RESOURCE;
  return desc;
}

// A GPU frame holding one pool slot of one texture set.
class WgcNativeFrame final : public INativeFrame {
 public:
  WgcNativeFrame(std::shared_ptr<Nv12TexturePool> pool, int slot, std::uint64_t setGeneration,
                 os::ComPtr<os::D3D11Texture2D> texture, int width, int height,
                 std::int64_t timestampUs)
      : pool_(std::move(pool)),
        slot_(slot),
        setGeneration_(setGeneration),
        texture_(std::move(texture)),
        width_(width),
        height_(height),
        timestampUs_(timestampUs) {}

  ~WgcNativeFrame() override {
    // Takes the pool's mutex, so the last reference to a frame must not be dropped while holding
    // it. The pool reference goes last because the slot is released through it.
    if (pool_) pool_->releaseSlot(slot_, setGeneration_);
    texture_.reset();
    pool_.reset();  // the last frame may take the pool, its textures and device with it
  }

  ID3D11Texture2D* texture() const override { return texture_.get(); }
  int width() const override { return width_; }
  int height() const override { return height_; }
  std::int64_t timestampUs() const override { return timestampUs_; }

  bool readNv12(std::vector<std::uint8_t>& out) override {
    if (!pool_ || !texture_ || !pool_->device || !pool_->context) return false;
    // Lock order: context, then pool, then read-back (the capture holds the
    // context lock while it resizes the pool).
    auto contextLock = lockSharedD3D11Context(pool_->context.get());
    std::lock_guard<std::mutex> readback(pool_->readbackMutex);
    const auto& desc = texture_->desc();
    auto& staging = pool_->staging;
    // Compared with this frame's texture, not the pool's current size: a frame from before a
    // resize can still be read back, and CopyResource needs matching sizes and formats.
    if (staging && (staging->desc().width != desc.width ||
                    staging->desc().height != desc.height ||
                    staging->desc().format != desc.format)) {
      staging.reset();
    }
    if (!staging) {
      os::D3D11Texture2DDesc stagingDesc = desc;
      stagingDesc.usage = os::D3D11Usage::Staging;
      // A staging texture cannot be bound to the pipeline, so the flags copied from the pool
      // texture have to be cleared.
      stagingDesc.bindFlags = 0;
      stagingDesc.cpuAccessFlags = os::D3D11_CPU_ACCESS_READ;
      stagingDesc.miscFlags = 0;
      if (os::failed(pool_->device->CreateTexture2D(stagingDesc, &staging))) return false;
    }
    // The copy is only queued here; Map waits until the GPU has finished it. The read-back lock is
    // held until after Unmap, so no other frame can overwrite the staging texture meanwhile.
    pool_->context->CopyResource(staging.get(), texture_.get());
    os::D3D11MappedSubresource mapped;
    if (os::failed(pool_->context->Map(staging.get(), 0, &mapped))) return false;
    copyMappedNv12(mapped, width_, height_, out);
    pool_->context->Unmap(staging.get(), 0);
    return true;
  }

 private:
  std::shared_ptr<Nv12TexturePool> pool_;
  int slot_;
  std::uint64_t setGeneration_;
  os::ComPtr<os::D3D11Texture2D> texture_;
  int width_;
  int height_;
  std::int64_t timestampUs_;
};

}  // namespace

bool Nv12TexturePool::resize(int w, int h) {
  std::lock_guard<std::mutex> lock(mutex);
  if (w == width && h == height && slots[0].texture) return true;
  for (auto& slot : slots) {
    // Drops only the pool's reference; a frame still out keeps its own and stays readable.
    slot.texture.reset();
    slot.inUse = false;
  }
  {
    std::lock_guard<std::mutex> readback(readbackMutex);
    staging.reset();
  }
  width = w;
  height = h;
  // Frames still out belong to the old set from here on.
  ++generation;
  // By now the old set is gone, so with no device or an empty size the pool stays without textures
  // and acquisition returns null.
  if (!device || w <= 0 || h <= 0) return false;
  const auto desc = poolTextureDesc(w, h);
  for (auto& slot : slots) {
    if (os::failed(device->CreateTexture2D(desc, &slot.texture))) return false;
  }
  return true;
}

void Nv12TexturePool::releaseSlot(int i, std::uint64_t setGeneration) {
  std::lock_guard<std::mutex> lock(mutex);
  // Example: a frame of set 3 holds slot 1, a resize starts set 4, and a new frame takes slot 1.
  // When the old frame goes, 3 differs from 4 and the new frame's mark stays.
  if (i < 0 || i >= kSlotCount || setGeneration != generation) return;
  slots[i].inUse = false;
}

std::shared_ptr<INativeFrame> acquireNativeFrame(const std::shared_ptr<Nv12TexturePool>& pool,
                                                 std::int64_t timestampUs) {
  if (!pool) return nullptr;
  int slot = -1;
  std::uint64_t setGeneration = 0;
  os::ComPtr<os::D3D11Texture2D> texture;
  int w = 0;
  int h = 0;
  {
    // Slot, texture, generation and size are taken under one lock, so they describe the same set
    // even if a resize follows at once. The frame itself is allocated after the lock is released.
    std::lock_guard<std::mutex> lock(pool->mutex);
    for (int i = 0; i < Nv12TexturePool::kSlotCount; ++i) {
      auto& s = pool->slots[i];
      if (s.texture && !s.inUse) {
        s.inUse = true;
        slot = i;
        texture = s.texture;
        break;
      }
    }
    setGeneration = pool->generation;
    w = pool->width;
    h = pool->height;
  }
  if (slot < 0) return nullptr;
  return std::make_shared<WgcNativeFrame>(pool, slot, setGeneration, std::move(texture), w, h,
                                          timestampUs);
}

void copyMappedNv12(const os::D3D11MappedSubresource& mapped, int width, int height,
                    std::vector<std::uint8_t>& out) {
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  // Full-size luma plus half as many rows of interleaved UV: 1920 x 1080 gives 1920 * 1620 =
  // 3,110,400 bytes.
  out.resize(w * (h + h / 2));
  const std::uint8_t* src = mapped.data;
  std::uint8_t* dst = out.data();
  for (std::size_t row = 0; row < h; ++row) {
    std::memcpy(dst + row * w, src + row * mapped.rowPitch, w);
  }
  // Source rows are rowPitch apart, which may exceed the width. With a pitch of 2,048, UV starts
  // at byte 2,211,840 of the mapping but at 2,073,600 of the output.
  const std::uint8_t* uv = src + h * mapped.rowPitch;
  dst += w * h;
  for (std::size_t row = 0; row < h / 2; ++row) {
    std::memcpy(dst + row * w, uv + row * mapped.rowPitch, w);
  }
}

}  // namespace halvit
