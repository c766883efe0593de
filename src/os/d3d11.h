#pragma once
// Direct3D 11 / DXGI as this program uses them, simulated in CPU memory: this
// machine has no GPU. Textures are byte buffers with a padded row pitch,
// "GPU" textures cannot be mapped (copy to a staging texture first, as on the
// real runtime), the video processor converts BGRA to NV12 with BT.709
// studio-range coefficients, and a device can be put into the removed state.
//
// The adapter list is empty unless a fixture provides one, so on a machine
// without a GPU device creation fails the way it does on Windows. Test knobs
// in `d3d11sim` set adapters, fail chosen calls and remove devices.
//
// Objects are reference counted like COM objects (AddRef/Release, created
// with one reference); ComPtr holds one reference.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "os/hresult.h"

namespace halvit::os {

constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002u);
constexpr HRESULT DXGI_ERROR_UNSUPPORTED = static_cast<HRESULT>(0x887A0004u);
constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = static_cast<HRESULT>(0x887A0005u);
constexpr HRESULT DXGI_ERROR_DEVICE_HUNG = static_cast<HRESULT>(0x887A0006u);
constexpr HRESULT DXGI_ERROR_DEVICE_RESET = static_cast<HRESULT>(0x887A0007u);
constexpr HRESULT DXGI_ERROR_DRIVER_INTERNAL_ERROR = static_cast<HRESULT>(0x887A0020u);

class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  virtual std::uint32_t AddRef();
  virtual std::uint32_t Release();

 protected:
  virtual ~RefCounted() = default;

 private:
  std::atomic<std::uint32_t> refs_{1};
};

// Holds one reference.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~ComPtr() { reset(); }
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  // Takes over a reference the caller owns.
  static ComPtr attach(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own.
  static ComPtr share(T* p) {
    if (p) p->AddRef();
    return attach(p);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // Gives the reference to the caller.
  T* detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

enum DxgiFormat : std::uint32_t {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
  DXGI_FORMAT_NV12 = 103,
};

enum class D3D11Usage { Default, Staging };

constexpr std::uint32_t D3D11_BIND_SHADER_RESOURCE = 0x8;
constexpr std::uint32_t D3D11_BIND_RENDER_TARGET = 0x20;
constexpr std::uint32_t D3D11_CPU_ACCESS_READ = 0x20000;
constexpr std::uint32_t D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20;
// Asks for video decoding and processing; fails on an adapter without them.
constexpr std::uint32_t D3D11_CREATE_DEVICE_VIDEO_SUPPORT = 0x800;

struct D3D11Texture2DDesc {
  int width = 0;
  int height = 0;
  int mipLevels = 1;
  int arraySize = 1;
  DxgiFormat format = DXGI_FORMAT_UNKNOWN;
  int sampleCount = 1;
  D3D11Usage usage = D3D11Usage::Default;
  std::uint32_t bindFlags = 0;
  std::uint32_t cpuAccessFlags = 0;
  std::uint32_t miscFlags = 0;
};

struct D3D11MappedSubresource {
  std::uint8_t* data = nullptr;
  std::uint32_t rowPitch = 0;
  std::uint32_t depthPitch = 0;
};

struct DxgiAdapterDesc {
  std::string description;  // UTF-8
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
  std::uint64_t luid = 0;  // low part in the low 32 bits
  bool videoProcessor = true;  // offers BGRA->NV12 conversion
  bool multithread = true;     // the context offers multithread protection
  std::uint32_t subSysId = 0;
  std::uint32_t revision = 0;
  bool software = false;       // a software rasteriser, not a GPU
  int outputs = 0;             // displays attached
  // The PCI address the kernel graphics interface gives; absent for some
  // second views of one GPU.
  bool pciKnown = false;
  std::uint32_t pciBus = 0;
  std::uint32_t pciDevice = 0;
  std::uint32_t pciFunction = 0;
};

class D3D11Device;
class D3D11DeviceContext;

class D3D11Texture2D : public RefCounted {
 public:
  const D3D11Texture2DDesc& desc() const { return desc_; }
  D3D11Device* device() const { return device_; }

 private:
  friend class D3D11Device;
  friend class D3D11DeviceContext;
  friend class D3D11VideoContext;
  D3D11Texture2D(D3D11Device* device, const D3D11Texture2DDesc& desc);
  ~D3D11Texture2D() override;
  std::size_t planeRows() const;

  D3D11Device* device_;  // holds a reference
  D3D11Texture2DDesc desc_;
  std::uint32_t rowPitch_ = 0;
  std::vector<std::uint8_t> bytes_;
  bool mapped_ = false;
};

// Multithread protection of an immediate context: while on, every context
// call is serialised by the context's own lock.
class D3D11Multithread : public RefCounted {
 public:
  // Counted with its context (and so with the device).
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  // Returns the previous setting.
  bool SetMultithreadProtected(bool on);
  bool GetMultithreadProtected() const;

 private:
  friend class D3D11DeviceContext;
  explicit D3D11Multithread(D3D11DeviceContext* context) : context_(context) {}
  D3D11DeviceContext* context_;  // not owned; lives as long as its context
};

class D3D11DeviceContext : public RefCounted {
 public:
  // The immediate context is counted with its device.
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  D3D11Device* device() const { return device_; }

  // Whole-resource copy; sizes and formats must match. Errors are silent on
  // the real runtime too; a removed device copies nothing.
  void CopyResource(D3D11Texture2D* destination, D3D11Texture2D* source);
  // Only staging textures with CPU read access can be mapped, subresource 0.
  HRESULT Map(D3D11Texture2D* texture, std::uint32_t subresource,
              D3D11MappedSubresource* mapped);
  void Unmap(D3D11Texture2D* texture, std::uint32_t subresource);
  // Writes rows into any texture (an uploaded frame); NV12 takes the Y rows
  // followed by the UV rows, each `sourcePitch` apart.
  void UpdateSubresource(D3D11Texture2D* texture, const std::uint8_t* source,
                         std::uint32_t sourcePitch);

  // Query for ID3D11Multithread: null when the driver does not offer it.
  ComPtr<D3D11Multithread> queryMultithread();

  // Calls that entered the context while another call was inside it, with
  // protection off: a data race on a real device.
  std::uint64_t unprotectedOverlaps() const { return overlaps_.load(); }

 private:
  friend class D3D11Device;
  friend class D3D11Multithread;
  friend class D3D11VideoContext;
  class Entry;
  D3D11DeviceContext(D3D11Device* device, bool multithreadAvailable);
  ~D3D11DeviceContext() override;

  D3D11Device* device_;  // not owned: the device owns its immediate context
  bool multithreadAvailable_;
  std::atomic<bool> protected_{false};
  std::recursive_mutex lock_;
  std::atomic<int> inside_{0};
  std::atomic<std::uint64_t> overlaps_{0};
  D3D11Multithread* multithread_ = nullptr;  // owned, made on first query
};

struct D3D11Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// A video processor made for one input and one output size.
class D3D11VideoProcessor : public RefCounted {
 public:
  int inputWidth() const { return inW_; }
  int inputHeight() const { return inH_; }
  int outputWidth() const { return outW_; }
  int outputHeight() const { return outH_; }

 private:
  friend class D3D11VideoDevice;
  D3D11VideoProcessor(int inW, int inH, int outW, int outH)
      : inW_(inW), inH_(inH), outW_(outW), outH_(outH) {}
  int inW_, inH_, outW_, outH_;
};

class D3D11VideoDevice : public RefCounted {
 public:
  HRESULT CreateVideoProcessor(int inputWidth, int inputHeight, int outputWidth,
                               int outputHeight, ComPtr<D3D11VideoProcessor>* out);

 private:
  friend class D3D11Device;
  explicit D3D11VideoDevice(D3D11Device* device);
  ~D3D11VideoDevice() override;
  D3D11Device* device_;  // holds a reference
};

// The video side of the immediate context. Input colour space: RGB full
// range, BT.709; output: YCbCr studio range, BT.709, left-sited chroma.
class D3D11VideoContext : public RefCounted {
 public:
  // Converts `sourceRect` of the BGRA input into the top-left
  // (right - left) x (bottom - top) of the NV12 output (`destRect`), scaling
  // when the sizes differ.
  HRESULT VideoProcessorBlt(D3D11VideoProcessor* processor, D3D11Texture2D* input,
                            const D3D11Rect& sourceRect, D3D11Texture2D* output,
                            const D3D11Rect& destRect);

 private:
  friend class D3D11DeviceContext;
  friend class D3D11Device;
  explicit D3D11VideoContext(D3D11DeviceContext* context);
  ~D3D11VideoContext() override;
  D3D11DeviceContext* context_;  // holds a reference
};

class D3D11Device : public RefCounted {
 public:
  HRESULT CreateTexture2D(const D3D11Texture2DDesc& desc, ComPtr<D3D11Texture2D>* out);
  ComPtr<D3D11DeviceContext> GetImmediateContext();
  // S_OK while the device works, else the removal reason.
  HRESULT GetDeviceRemovedReason() const { return removedReason_.load(); }
  const DxgiAdapterDesc& adapter() const { return adapter_; }
  // Query for ID3D11VideoDevice / ID3D11VideoContext: E_NOINTERFACE when the
  // adapter has no video processor.
  HRESULT queryVideoDevice(ComPtr<D3D11VideoDevice>* out);
  HRESULT queryVideoContext(ComPtr<D3D11VideoContext>* out);

  // What a driver reset or a pulled GPU does: every later call fails with
  // `reason`. Final.
  void markRemoved(HRESULT reason);

  // Textures of this device alive now (pool and staging leak checks).
  int liveTextures() const { return liveTextures_.load(); }

 private:
  friend class D3D11Texture2D;
  friend class D3D11DeviceContext;
  friend class D3D11VideoDevice;
  friend class D3D11VideoContext;
  friend HRESULT D3D11CreateDevice(const DxgiAdapterDesc*, std::uint32_t,
                                   ComPtr<D3D11Device>*, ComPtr<D3D11DeviceContext>*);
  explicit D3D11Device(const DxgiAdapterDesc& adapter);
  ~D3D11Device() override;

  DxgiAdapterDesc adapter_;
  D3D11DeviceContext* context_;  // owned
  std::atomic<HRESULT> removedReason_{S_OK};
  std::atomic<int> liveTextures_{0};
};

// DXGI adapter enumeration, in system order; empty without a fixture.
std::vector<DxgiAdapterDesc> enumerateAdapters();

// Creates a device on `adapter` (null: the first adapter) with its immediate
// context. DXGI_ERROR_UNSUPPORTED when there is no adapter.
HRESULT D3D11CreateDevice(const DxgiAdapterDesc* adapter, std::uint32_t flags,
                          ComPtr<D3D11Device>* device, ComPtr<D3D11DeviceContext>* context);

// Test knobs. Not for production paths.
namespace d3d11sim {

enum class Call {
  CreateDevice,
  CreateTexture,
  Map,
  CreateVideoProcessor,
  VideoProcessorBlt,
  Count
};

void setAdapters(std::vector<DxgiAdapterDesc> adapters);
// Reads adapters from a text fixture, one a line:
//   vendor=0x10de device=0x2684 luid=0x1234 videoProcessor=1 multithread=1 name=...
// and optionally subsys=, revision=, software=, outputs=, pci=bus:device:function
// ("name=" takes the rest of the line; '#' starts a comment line).
bool loadAdapterFixture(const std::filesystem::path& file);
// The next `count` calls of `call` fail with `hr`; 0 clears the knob.
void failCalls(Call call, HRESULT hr, int count = 1);
// Puts the device into the removed state for good.
void removeDevice(D3D11Device* device, HRESULT reason = DXGI_ERROR_DEVICE_REMOVED);
// Clears every knob and the adapter list.
void reset();

}  // namespace d3d11sim

}  // namespace halvit::os
