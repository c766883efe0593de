#pragma once
// The media objects an encoder transform exchanges with its caller: attribute
// stores, media types, memory and GPU-surface buffers, samples, and the
// device manager that hands the shared GPU device to a transform. Plain
// in-process objects, reference counted like the rest of the GPU layer.
//
// Threads: an object is used by one thread at a time (the encoder's queue).
#include <cstdint>
#include <map>
#include <memory>
#include <variant>
#include <vector>

#include "os/d3d11.h"
#include "os/hresult.h"

namespace halvit::os {

constexpr HRESULT MF_E_INVALIDMEDIATYPE = static_cast<HRESULT>(0xC00D36B4u);
constexpr HRESULT MF_E_NOTACCEPTING = static_cast<HRESULT>(0xC00D36B5u);
constexpr HRESULT MF_E_NO_MORE_TYPES = static_cast<HRESULT>(0xC00D36B9u);
constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = static_cast<HRESULT>(0xC00D36E6u);
constexpr HRESULT MF_E_NO_SAMPLE_TIMESTAMP = static_cast<HRESULT>(0xC00D36D3u);
constexpr HRESULT MF_E_NO_EVENTS_AVAILABLE = static_cast<HRESULT>(0xC00D3E80u);
constexpr HRESULT MF_E_SHUTDOWN = static_cast<HRESULT>(0xC00D3E85u);
constexpr HRESULT MF_E_TRANSFORM_TYPE_NOT_SET = static_cast<HRESULT>(0xC00D6D60u);
constexpr HRESULT MF_E_TRANSFORM_STREAM_CHANGE = static_cast<HRESULT>(0xC00D6D61u);
constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = static_cast<HRESULT>(0xC00D6D72u);

// Attribute keys in use. Transform attributes, media-type attributes and
// the sample's clean-point flag share one key space, as they do on Windows.
enum class MfKey {
  TransformAsync,
  TransformAsyncUnlock,
  LowLatency,
  D3D11Aware,
  MajorType,
  Subtype,
  AvgBitrate,
  InterlaceMode,
  Mpeg2Profile,
  AllSamplesIndependent,
  MaxKeyframeSpacing,
  FrameSize,         // width << 32 | height
  FrameRate,         // numerator << 32 | denominator
  PixelAspectRatio,  // numerator << 32 | denominator
  MpegSequenceHeader,
  CleanPoint,
};

enum class MfMajorType : std::uint32_t { Video = 1 };
enum class MfSubtype : std::uint32_t { NV12 = 1, H264, VP90, AV1 };
constexpr std::uint32_t MFVideoInterlace_Progressive = 2;

constexpr std::uint64_t packPair(std::uint32_t high, std::uint32_t low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

class MfAttributes : public RefCounted {
 public:
  using Value = std::variant<std::uint32_t, std::uint64_t, std::vector<std::uint8_t>>;

  HRESULT SetUINT32(MfKey key, std::uint32_t value);
  HRESULT SetUINT64(MfKey key, std::uint64_t value);
  HRESULT SetBlob(MfKey key, const std::uint8_t* data, std::size_t size);
  // MF_E_ATTRIBUTENOTFOUND when absent, E_INVALIDARG when the key holds
  // another kind of value.
  HRESULT GetUINT32(MfKey key, std::uint32_t* value) const;
  HRESULT GetUINT64(MfKey key, std::uint64_t* value) const;
  HRESULT GetBlob(MfKey key, std::vector<std::uint8_t>* value) const;
  // A missing or mistyped key gives `fallback`.
  std::uint32_t uint32Or(MfKey key, std::uint32_t fallback) const;
  void DeleteAllItems() { items_.clear(); }

 private:
  std::map<MfKey, Value> items_;
};

HRESULT MFCreateAttributes(ComPtr<MfAttributes>* out);

// A media type is an attribute store.
using MfMediaType = MfAttributes;
HRESULT MFCreateMediaType(ComPtr<MfMediaType>* out);

// One buffer of a sample: system memory, or a GPU texture (the DXGI surface
// buffer, which cannot be locked here).
class MfMediaBuffer : public RefCounted {
 public:
  HRESULT Lock(std::uint8_t** data, std::uint32_t* maxLength, std::uint32_t* currentLength);
  HRESULT Unlock();
  HRESULT GetCurrentLength(std::uint32_t* length) const;
  HRESULT SetCurrentLength(std::uint32_t length);
  std::uint32_t maxLength() const { return static_cast<std::uint32_t>(bytes_.size()); }

  // The surface buffer's texture (IMFDXGIBuffer); null for memory.
  D3D11Texture2D* texture() const { return texture_.get(); }
  // The surface buffer's 2-D view (IMF2DBuffer): a tight NV12 picture's size.
  HRESULT GetContiguousLength(std::uint32_t* length) const;
  // Keeps `owner` alive as long as the buffer, so a pooled texture is not
  // reused while a transform still reads it.
  void holdAlive(std::shared_ptr<const void> owner) { owner_ = std::move(owner); }

 private:
  friend HRESULT MFCreateMemoryBuffer(std::uint32_t, ComPtr<MfMediaBuffer>*);
  friend HRESULT MFCreateDXGISurfaceBuffer(D3D11Texture2D*, std::uint32_t, bool,
                                           ComPtr<MfMediaBuffer>*);
  MfMediaBuffer() = default;

  std::vector<std::uint8_t> bytes_;
  std::uint32_t currentLength_ = 0;
  bool locked_ = false;
  ComPtr<D3D11Texture2D> texture_;
  std::shared_ptr<const void> owner_;
};

HRESULT MFCreateMemoryBuffer(std::uint32_t maxLength, ComPtr<MfMediaBuffer>* out);
// Only subresource 0 of an NV12 texture, top-down, is supported.
HRESULT MFCreateDXGISurfaceBuffer(D3D11Texture2D* texture, std::uint32_t subresource,
                                  bool bottomUp, ComPtr<MfMediaBuffer>* out);

class MfSample : public MfAttributes {
 public:
  HRESULT AddBuffer(MfMediaBuffer* buffer);
  std::uint32_t bufferCount() const { return static_cast<std::uint32_t>(buffers_.size()); }
  HRESULT GetBufferByIndex(std::uint32_t index, ComPtr<MfMediaBuffer>* out) const;
  // Memory buffers joined into one (the single buffer itself when there is
  // one); E_FAIL for a sample without buffers.
  HRESULT ConvertToContiguousBuffer(ComPtr<MfMediaBuffer>* out);
  HRESULT SetSampleTime(std::int64_t time100ns);
  HRESULT GetSampleTime(std::int64_t* time100ns) const;  // MF_E_NO_SAMPLE_TIMESTAMP when unset
  HRESULT SetSampleDuration(std::int64_t duration100ns);
  HRESULT GetSampleDuration(std::int64_t* duration100ns) const;

 private:
  std::vector<ComPtr<MfMediaBuffer>> buffers_;
  bool hasTime_ = false;
  std::int64_t time_ = 0;
  bool hasDuration_ = false;
  std::int64_t duration_ = 0;
};

HRESULT MFCreateSample(ComPtr<MfSample>* out);

// Hands a GPU device to transforms; a transform reads its textures on it.
class MfDxgiDeviceManager : public RefCounted {
 public:
  // Fails with the removal reason of a removed device, E_INVALIDARG for a
  // null device or a wrong token.
  HRESULT ResetDevice(D3D11Device* device, std::uint32_t resetToken);
  // New reference; null before ResetDevice.
  ComPtr<D3D11Device> device() const { return device_; }

 private:
  friend HRESULT MFCreateDXGIDeviceManager(std::uint32_t*, ComPtr<MfDxgiDeviceManager>*);
  MfDxgiDeviceManager() = default;
  std::uint32_t token_ = 0;
  ComPtr<D3D11Device> device_;
};

HRESULT MFCreateDXGIDeviceManager(std::uint32_t* resetToken, ComPtr<MfDxgiDeviceManager>* out);

}  // namespace halvit::os
