/*
 * Creates one simulated GPU device for the whole process and hands out references to it, its
 * immediate context and its adapter identifier. The accessors all go through one function-local
 * static, so creation is attempted once and a failure stays in force as an empty struct until the
 * process ends. Capture and encoder code sharing the context call the lock function first, which
 * takes a real mutex only where the context has no protection of its own.
 */
#include "capture/d3d11_device.h"

#include <cstdio>

#include "diagnostics/log.h"

namespace halvit {

namespace {

SharedD3D11Device* createSharedD3D11Device() {
  auto* shared = new SharedD3D11Device();
  os::ComPtr<os::D3D11Device> device;
  os::ComPtr<os::D3D11DeviceContext> context;
  os::HRESULT hr = os::D3D11CreateDevice(nullptr, os::D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                         &device, &context);
  // A success code that comes with a null device or context counts as failure too, and is logged
  // as E_FAIL because the code itself would read as success.
  if (os::failed(hr) || !device || !context) {
    char text[160];
    std::snprintf(text, sizeof(text),
                  "shared GPU device unavailable (0x%08X, simulated GPU layer without an adapter) - "
                  "capture and encode fall back to CPU frames",
                  static_cast<unsigned>(os::succeeded(hr) ? os::E_FAIL : hr));
    logLine("video", text);
    return shared;
  }
  if (auto multithread = context->queryMultithread()) {
    multithread->SetMultithreadProtected(true);
    shared->multithreadProtected = true;
  } else {
    logLine("video",
            "shared GPU device (simulated): no multithread protection - relying on caller-side "
            "locking alone");
  }
  shared->adapterLuid = device->adapter().luid;
  shared->device = std::move(device);
  shared->context = std::move(context);
  logLine("video", "shared GPU device (simulated) created (capture and encode)");
  return shared;
}

// Allocated and not freed, so the mutex still exists for a thread that locks it while static
// destructors run at exit.
std::recursive_mutex& contextMutex() {
  static auto* mutex = new std::recursive_mutex();
  return *mutex;
}

}  // namespace

// C++ makes concurrent first callers wait for this initialisation, so they get the same finished
// struct.
SharedD3D11Device* sharedD3D11Device() {
  static SharedD3D11Device* shared = createSharedD3D11Device();
  return shared;
}

os::ComPtr<os::D3D11Device> sharedD3D11DevicePtr() { return sharedD3D11Device()->device; }

os::ComPtr<os::D3D11DeviceContext> sharedD3D11Context() { return sharedD3D11Device()->context; }

std::uint64_t sharedD3D11AdapterLuid() { return sharedD3D11Device()->adapterLuid; }

std::unique_lock<std::recursive_mutex> lockSharedD3D11Context(
    const os::D3D11DeviceContext* context) {
  SharedD3D11Device* shared = sharedD3D11Device();
  if (!context || shared->multithreadProtected || context != shared->context.get()) {
    return {};
  }
  return std::unique_lock<std::recursive_mutex>(contextMutex());
}

}  // namespace halvit
