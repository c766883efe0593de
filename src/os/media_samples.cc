/*
 * Implements in-process media objects: typed attribute stores, buffers over system memory or a GPU
 * texture, samples that collect buffers with a time and duration, and a token-guarded holder for a
 * device. The MFCreate functions make the objects, and results travel as HRESULTs, with E_POINTER
 * for a null required output. A memory buffer is filled between Lock and Unlock and then given its
 * length with SetCurrentLength, because joining a sample's buffers copies just that many bytes
 * from each.
 */
#include "os/media_samples.h"

#include <atomic>
#include <cstring>

namespace halvit::os {

// ---- Attributes ----

HRESULT MfAttributes::SetUINT32(MfKey key, std::uint32_t value) {
  items_[key] = value;
  return S_OK;
}

HRESULT MfAttributes::SetUINT64(MfKey key, std::uint64_t value) {
  items_[key] = value;
  return S_OK;
}

HRESULT MfAttributes::SetBlob(MfKey key, const std::uint8_t* data, std::size_t size) {
  // Null is accepted with size 0, which stores an empty blob that GetBlob still finds.
  if (data == nullptr && size != 0) return E_POINTER;
  items_[key] = std::vector<std::uint8_t>(data, data + size);
  return S_OK;
}

namespace {

// Shared lookup behind the three typed getters. `*value` is written on success alone, so a failed
// call leaves the caller's variable as it was.
template <typename T>
HRESULT getItem(const std::map<MfKey, MfAttributes::Value>& items, MfKey key, T* value) {
  if (value == nullptr) return E_POINTER;
  const auto it = items.find(key);
  if (it == items.end()) return MF_E_ATTRIBUTENOTFOUND;
  // The kind must match exactly, with no widening: a value stored by SetUINT32 makes GetUINT64
  // return E_INVALIDARG.
  const T* held = std::get_if<T>(&it->second);
  if (held == nullptr) return E_INVALIDARG;
  *value = *held;
  return S_OK;
}

}  // namespace

HRESULT MfAttributes::GetUINT32(MfKey key, std::uint32_t* value) const {
  return getItem(items_, key, value);
}

HRESULT MfAttributes::GetUINT64(MfKey key, std::uint64_t* value) const {
  return getItem(items_, key, value);
}

HRESULT MfAttributes::GetBlob(MfKey key, std::vector<std::uint8_t>* value) const {
  return getItem(items_, key, value);
}

std::uint32_t MfAttributes::uint32Or(MfKey key, std::uint32_t fallback) const {
  std::uint32_t value = 0;
  return succeeded(GetUINT32(key, &value)) ? value : fallback;
}

HRESULT MFCreateAttributes(ComPtr<MfAttributes>* out) {
  if (out == nullptr) return E_POINTER;
  *out = ComPtr<MfAttributes>::attach(new MfAttributes());
  return S_OK;
}

HRESULT MFCreateMediaType(ComPtr<MfMediaType>* out) { return MFCreateAttributes(out); }

// ---- Buffers ----

HRESULT MfMediaBuffer::Lock(std::uint8_t** data, std::uint32_t* maxOut,
                            std::uint32_t* currentLength) {
  if (data == nullptr) return E_POINTER;
  if (texture_) return E_NOTIMPL;  // GPU memory is not mapped through the buffer
  if (locked_) return E_FAIL;
  locked_ = true;
  *data = bytes_.data();
  if (maxOut) *maxOut = maxLength();
  if (currentLength) *currentLength = currentLength_;
  return S_OK;
}

HRESULT MfMediaBuffer::Unlock() {
  if (!locked_) return E_FAIL;
  locked_ = false;
  return S_OK;
}

HRESULT MfMediaBuffer::GetCurrentLength(std::uint32_t* length) const {
  if (length == nullptr) return E_POINTER;
  *length = currentLength_;
  return S_OK;
}

HRESULT MfMediaBuffer::SetCurrentLength(std::uint32_t length) {
  // A texture buffer has empty `bytes_`, so maxLength() is 0 for it and the limit applies to
  // memory alone.
  if (!texture_ && length > maxLength()) return E_INVALIDARG;
  currentLength_ = length;
  return S_OK;
}

HRESULT MfMediaBuffer::GetContiguousLength(std::uint32_t* length) const {
  if (length == nullptr) return E_POINTER;
  if (!texture_) return E_NOINTERFACE;
  // NV12 has a full-size luma plane and a half-size chroma plane: 1920 x 1080 gives 2073600 * 3 /
  // 2 = 3110400 bytes, without row padding.
  const auto& d = texture_->desc();
  *length = static_cast<std::uint32_t>(d.width) * static_cast<std::uint32_t>(d.height) * 3 / 2;
  return S_OK;
}

HRESULT MFCreateMemoryBuffer(std::uint32_t maxLength, ComPtr<MfMediaBuffer>* out) {
  if (out == nullptr) return E_POINTER;
  auto buffer = ComPtr<MfMediaBuffer>::attach(new MfMediaBuffer());
  // Zero-filled, with a current length of 0 until SetCurrentLength is called.
  buffer->bytes_.assign(maxLength, 0);
  *out = std::move(buffer);
  return S_OK;
}

HRESULT MFCreateDXGISurfaceBuffer(D3D11Texture2D* texture, std::uint32_t subresource,
                                  bool bottomUp, ComPtr<MfMediaBuffer>* out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // `*out` is already null here, so a refused texture does not leave an earlier buffer with the
  // caller.
  if (texture == nullptr || subresource != 0 || bottomUp) return E_INVALIDARG;
  if (texture->desc().format != DXGI_FORMAT_NV12) return E_INVALIDARG;
  auto buffer = ComPtr<MfMediaBuffer>::attach(new MfMediaBuffer());
  buffer->texture_ = ComPtr<D3D11Texture2D>::share(texture);
  *out = std::move(buffer);
  return S_OK;
}

// ---- Samples ----

HRESULT MfSample::AddBuffer(MfMediaBuffer* buffer) {
  if (buffer == nullptr) return E_POINTER;
  buffers_.push_back(ComPtr<MfMediaBuffer>::share(buffer));
  return S_OK;
}

HRESULT MfSample::GetBufferByIndex(std::uint32_t index, ComPtr<MfMediaBuffer>* out) const {
  if (out == nullptr) return E_POINTER;
  if (index >= buffers_.size()) return E_INVALIDARG;
  *out = buffers_[index];
  return S_OK;
}

HRESULT MfSample::ConvertToContiguousBuffer(ComPtr<MfMediaBuffer>* out) {
  if (out == nullptr) return E_POINTER;
  if (buffers_.empty()) return E_FAIL;
  // A single buffer is returned as it is, texture included; the texture check below runs for two
  // or more.
  if (buffers_.size() == 1) {
    *out = buffers_.front();
    return S_OK;
  }
  std::uint32_t total = 0;
  // Sums current lengths, not capacities: buffers holding 100 and 50 bytes give 150, and the
  // second is copied to offset 100.
  for (const auto& b : buffers_) {
    if (b->texture()) return E_INVALIDARG;
    std::uint32_t length = 0;
    b->GetCurrentLength(&length);
    total += length;
  }
  ComPtr<MfMediaBuffer> joined;
  if (HRESULT hr = MFCreateMemoryBuffer(total, &joined); failed(hr)) return hr;
  std::uint8_t* to = nullptr;
  joined->Lock(&to, nullptr, nullptr);
  for (const auto& b : buffers_) {
    std::uint8_t* from = nullptr;
    std::uint32_t length = 0;
    b->Lock(&from, nullptr, &length);
    std::memcpy(to, from, length);
    to += length;
    b->Unlock();
  }
  joined->Unlock();
  joined->SetCurrentLength(total);
  // The sample now holds just the joined buffer, so a repeated call takes the single-buffer path
  // and returns this same one.
  buffers_.assign(1, joined);
  *out = std::move(joined);
  return S_OK;
}

HRESULT MfSample::SetSampleTime(std::int64_t time100ns) {
  // The flag, not the value, marks the time as set, since 0 is a valid timestamp.
  hasTime_ = true;
  time_ = time100ns;
  return S_OK;
}

HRESULT MfSample::GetSampleTime(std::int64_t* time100ns) const {
  if (time100ns == nullptr) return E_POINTER;
  if (!hasTime_) return MF_E_NO_SAMPLE_TIMESTAMP;
  *time100ns = time_;
  return S_OK;
}

HRESULT MfSample::SetSampleDuration(std::int64_t duration100ns) {
  hasDuration_ = true;
  duration_ = duration100ns;
  return S_OK;
}

HRESULT MfSample::GetSampleDuration(std::int64_t* duration100ns) const {
  if (duration100ns == nullptr) return E_POINTER;
  if (!hasDuration_) return MF_E_NO_SAMPLE_TIMESTAMP;
  *duration100ns = duration_;
  return S_OK;
}

HRESULT MFCreateSample(ComPtr<MfSample>* out) {
  if (out == nullptr) return E_POINTER;
  *out = ComPtr<MfSample>::attach(new MfSample());
  return S_OK;
}

// ---- Device manager ----

HRESULT MfDxgiDeviceManager::ResetDevice(D3D11Device* device, std::uint32_t resetToken) {
  if (device == nullptr || resetToken != token_) return E_INVALIDARG;
  // Checked before the assignment, so a removed device is refused and the manager keeps the device
  // it had.
  if (HRESULT removed = device->GetDeviceRemovedReason(); removed != S_OK) return removed;
  device_ = ComPtr<D3D11Device>::share(device);
  return S_OK;
}

HRESULT MFCreateDXGIDeviceManager(std::uint32_t* resetToken, ComPtr<MfDxgiDeviceManager>* out) {
  if (resetToken == nullptr || out == nullptr) return E_POINTER;
  static std::atomic<std::uint32_t> nextToken{1};
  auto manager = ComPtr<MfDxgiDeviceManager>::attach(new MfDxgiDeviceManager());
  // fetch_add returns the value before the addition: the first manager gets token 1, the next 2.
  // ResetDevice accepts a device just with the token of its own manager.
  manager->token_ = nextToken.fetch_add(1);
  *resetToken = manager->token_;
  *out = std::move(manager);
  return S_OK;
}

}  // namespace halvit::os
