#pragma once
// The device manager through which the media reader and the sink writer
// share one Direct3D 11 device (the GPU a transcode runs on).
#include <cstdint>
#include <mutex>

#include "os/d3d11.h"

namespace halvit::os {

class DxgiDeviceManager : public RefCounted {
 public:
  // Hands the manager `device`; `token` must be the one it was made with.
  HRESULT ResetDevice(D3D11Device* device, std::uint32_t token);
  // A new reference to the current device; null before ResetDevice.
  ComPtr<D3D11Device> device() const;
  // S_OK while the device works; its removal reason after a reset or pull;
  // E_UNEXPECTED when no device was handed in.
  HRESULT deviceState() const;

 private:
  friend HRESULT MFCreateDXGIDeviceManager(std::uint32_t*, ComPtr<DxgiDeviceManager>*);
  explicit DxgiDeviceManager(std::uint32_t token) : token_(token) {}
  ~DxgiDeviceManager() override = default;

  const std::uint32_t token_;
  mutable std::mutex lock_;
  ComPtr<D3D11Device> device_;  // guarded by lock_
};

HRESULT MFCreateDXGIDeviceManager(std::uint32_t* resetToken, ComPtr<DxgiDeviceManager>* out);

}  // namespace halvit::os
