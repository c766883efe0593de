/*
 * Keeps one counted device reference behind a mutex, replaceable only with the token issued at
 * creation.
 */
#include "os/dxgi_device_manager.h"

#include <atomic>

namespace halvit::os {

HRESULT DxgiDeviceManager::ResetDevice(D3D11Device* device, std::uint32_t token) {
  if (!device) return E_POINTER;
  if (token != token_) return E_INVALIDARG;
  std::lock_guard<std::mutex> hold(lock_);
  device_ = ComPtr<D3D11Device>::share(device);
  return S_OK;
}

// The copy takes its own reference under the lock, so a concurrent ResetDevice cannot release the
// device first.
ComPtr<D3D11Device> DxgiDeviceManager::device() const {
  std::lock_guard<std::mutex> hold(lock_);
  return device_;
}

HRESULT DxgiDeviceManager::deviceState() const {
  const ComPtr<D3D11Device> d = device();
  return d ? d->GetDeviceRemovedReason() : E_UNEXPECTED;
}

HRESULT MFCreateDXGIDeviceManager(std::uint32_t* resetToken, ComPtr<DxgiDeviceManager>* out) {
  if (!resetToken || !out) return E_POINTER;
  // Atomic, so concurrent creators get different tokens: 0x5EED, then 0x5EEE.
  static std::atomic<std::uint32_t> next{0x5EED};
  *resetToken = next.fetch_add(1);
  *out = ComPtr<DxgiDeviceManager>::attach(new DxgiDeviceManager(*resetToken));
  return S_OK;
}

}  // namespace halvit::os
