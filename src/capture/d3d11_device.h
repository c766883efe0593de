#pragma once
// The one Direct3D 11 device of the process, shared by the GPU capture path
// and the hardware encoder so captured textures reach the encoder without a
// copy. Made on first use from any thread; never torn down. When it cannot be
// made every accessor returns null (or 0) and callers use CPU frames.
#include <cstdint>
#include <mutex>

#include "os/d3d11.h"

namespace halvit {

struct SharedD3D11Device {
  os::ComPtr<os::D3D11Device> device;          // null when creation failed
  os::ComPtr<os::D3D11DeviceContext> context;  // the immediate context
  std::uint64_t adapterLuid = 0;               // 0 when not read
  // The runtime serialises the context itself; when false, every user of
  // the context takes lockSharedD3D11Context first.
  bool multithreadProtected = false;
};

// Never null; the first call creates the device.
SharedD3D11Device* sharedD3D11Device();
// New references; null when the device is unavailable.
os::ComPtr<os::D3D11Device> sharedD3D11DevicePtr();
os::ComPtr<os::D3D11DeviceContext> sharedD3D11Context();
std::uint64_t sharedD3D11AdapterLuid();

// Serialises use of `context` across threads when it is the shared context
// and the driver gave no multithread protection: one process-wide mutex then
// stands in for the runtime's lock. Otherwise the lock holds nothing.
// Recursive, so a caller holding it may call helpers that take it again.
std::unique_lock<std::recursive_mutex> lockSharedD3D11Context(
    const os::D3D11DeviceContext* context);

}  // namespace halvit
