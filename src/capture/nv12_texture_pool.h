#pragma once
// Four NV12 textures that carry captured frames to the hardware encoder
// without a CPU copy, and the GPU frame that holds one of them. The pool is
// shared: it outlives its capture while frames are out, and acquisition never
// waits (an exhausted pool means that frame is read back instead).
//
// Threads: resize/acquire on the capture's frame thread; frames are released
// and read back on any thread. Lock order: the shared context lock
// (lockSharedD3D11Context), then `mutex`, then `readbackMutex`.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/capture.h"
#include "os/d3d11.h"

namespace halvit {

struct Nv12TexturePool {
  static constexpr int kSlotCount = 4;
  struct Slot {
    os::ComPtr<os::D3D11Texture2D> texture;
    bool inUse = false;
  };

  Nv12TexturePool(os::ComPtr<os::D3D11Device> device, os::ComPtr<os::D3D11DeviceContext> context)
      : device(std::move(device)), context(std::move(context)) {}

  // Makes the four textures at w x h unless they already have that size.
  // A new set forgets every in-use mark and the shared staging texture.
  bool resize(int w, int h);
  // Frees slot i of texture set `setGeneration`; a frame of an older set
  // (made before a resize) frees nothing.
  void releaseSlot(int i, std::uint64_t setGeneration);

  std::mutex mutex;
  Slot slots[kSlotCount];        // guarded by mutex
  int width = 0;                 // guarded by mutex
  int height = 0;                // guarded by mutex
  std::uint64_t generation = 0;  // the current texture set; guarded by mutex
  os::ComPtr<os::D3D11Device> device;
  os::ComPtr<os::D3D11DeviceContext> context;
  std::mutex readbackMutex;
  os::ComPtr<os::D3D11Texture2D> staging;  // guarded by readbackMutex
};

// Takes the first free slot (index order) and wraps it in a frame of the
// pool's size; empty when every slot is in use or the pool has no textures.
// Releasing the frame frees the slot.
std::shared_ptr<INativeFrame> acquireNativeFrame(const std::shared_ptr<Nv12TexturePool>& pool,
                                                 std::int64_t timestampUs);

// Reads an NV12 staging mapping into tight bytes: `height` rows of `width`,
// then height / 2 UV rows starting at height * rowPitch.
void copyMappedNv12(const os::D3D11MappedSubresource& mapped, int width, int height,
                    std::vector<std::uint8_t>& out);

}  // namespace halvit
