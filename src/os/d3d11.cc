/*
 * Simulates the part of Direct3D 11 the program uses, in ordinary memory: adapters come from a
 * process-wide list, textures are byte vectors, and the video processor converts BGRA to NV12 on
 * the CPU. D3D11CreateDevice picks an adapter, and the device then makes textures and video
 * objects and owns one immediate context. Context calls pass through Entry, which locks or counts
 * overlaps. The d3d11sim functions set the adapters, plan failures for chosen calls and remove
 * devices. Textures and video objects hold the device alive, and the context and its multithread
 * object forward their reference counts to it.
 */
#include "os/d3d11.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace halvit::os {

namespace {

// A planned failure for one kind of call: the next `remaining` calls return `result`. Both are
// atomic because calls read them without taking SimState's mutex.
struct Knob {
  std::atomic<int> remaining{0};
  std::atomic<HRESULT> result{S_OK};
};

struct SimState {
  // Guards the adapter list only; the knobs are atomic and need no lock.
  std::mutex mutex;
  std::vector<DxgiAdapterDesc> adapters;
  Knob knobs[static_cast<int>(d3d11sim::Call::Count)];
};

SimState& sim() {
  // Never deleted, so objects destroyed late at process exit can still use it.
  static SimState* state = new SimState();
  return *state;
}

// The failure a knob asks for this call, or S_OK.
HRESULT injected(d3d11sim::Call call) {
  Knob& knob = sim().knobs[static_cast<int>(call)];
  int left = knob.remaining.load();
  // Takes one failure off the count without letting it drop below zero. When another thread gets
  // in between, the exchange fails, reloads `left` and the loop tests it again. With a count of 2,
  // exactly two calls get the result and the third gets S_OK, whichever threads they run on.
  while (left > 0) {
    if (knob.remaining.compare_exchange_weak(left, left - 1)) return knob.result.load();
  }
  return S_OK;
}

// Rounds up to a multiple of `to`, which must not be zero.
std::uint32_t alignUp(std::uint32_t value, std::uint32_t to) {
  return (value + to - 1) / to * to;
}

bool parseNumber(const std::string& text, std::uint64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // Base 0 follows the prefix: "0x10" gives 16, "010" gives 8 and "10" gives 10. Text left after
  // the number, as in "12x", rejects the value and leaves *out alone.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (end == text.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

// Reads one adapter per line as key=value words. False means only that the file could not be
// opened; a malformed line is dropped whole and reading goes on with the next one.
bool readAdapterFixture(const std::filesystem::path& file, std::vector<DxgiAdapterDesc>* out) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    DxgiAdapterDesc a;
    std::istringstream words(line);
    std::string word;
    bool ok = true;
    while (ok && words >> word) {
      auto eq = word.find('=');
      if (eq == std::string::npos) {
        ok = false;
        break;
      }
      std::string key = word.substr(0, eq);
      std::string value = word.substr(eq + 1);
      if (key == "name") {
        // The name may contain spaces, so it takes the rest of the line and has to be the last
        // key. For "name=Test Card", `value` is "Test", `rest` is " Card" and the description
        // becomes "Test Card".
        std::string rest;
        std::getline(words, rest);
        a.description = value + rest;
        break;
      }
      if (key == "pci") {
        std::uint64_t bus = 0, dev = 0, fn = 0;
        const auto c1 = value.find(':');
        // When the first colon is missing, the search starts at npos and finds nothing. Adding 1
        // to npos would wrap to 0 and search from the start.
        const auto c2 = value.find(':', c1 == std::string::npos ? c1 : c1 + 1);
        // Expects bus:device:function, so "1:0:2" gives bus 1, device 0, function 2. A missing
        // part or a bad number drops the whole line.
        ok = c1 != std::string::npos && c2 != std::string::npos &&
             parseNumber(value.substr(0, c1), &bus) &&
             parseNumber(value.substr(c1 + 1, c2 - c1 - 1), &dev) &&
             parseNumber(value.substr(c2 + 1), &fn);
        a.pciKnown = ok;
        a.pciBus = static_cast<std::uint32_t>(bus);
        a.pciDevice = static_cast<std::uint32_t>(dev);
        a.pciFunction = static_cast<std::uint32_t>(fn);
        continue;
      }
      std::uint64_t n = 0;
      // The number is parsed before the key is looked at: an unknown key with a numeric value is
      // ignored, while one with any other text drops the line.
      if (!parseNumber(value, &n)) {
        ok = false;
      } else if (key == "vendor") {
        a.vendorId = static_cast<std::uint32_t>(n);
      } else if (key == "device") {
        a.deviceId = static_cast<std::uint32_t>(n);
      } else if (key == "luid") {
        a.luid = n;
      } else if (key == "videoProcessor") {
        a.videoProcessor = n != 0;
      } else if (key == "multithread") {
        a.multithread = n != 0;
      } else if (key == "subsys") {
        a.subSysId = static_cast<std::uint32_t>(n);
      } else if (key == "revision") {
        a.revision = static_cast<std::uint32_t>(n);
      } else if (key == "software") {
        a.software = n != 0;
      } else if (key == "outputs") {
        a.outputs = static_cast<int>(n);
      }
    }
    if (ok) out->push_back(a);
  }
  return true;
}

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// BT.709, full-range RGB in, studio-range YCbCr out, 16.16 fixed point.
constexpr int kYR = 11966, kYG = 40254, kYB = 4064;     // 0.18259 0.61423 0.06201
// The U factors add up to 0 and the V factors to 1, so a grey pixel gets 128 for both chroma
// values after rounding.
constexpr int kUR = -6596, kUG = -22189, kUB = 28785;   // -0.10064 -0.33857 0.43922
constexpr int kVR = 28785, kVG = -26145, kVB = -2639;   // 0.43922 -0.39894 -0.04027

}  // namespace

// ---- RefCounted ----

std::uint32_t RefCounted::AddRef() { return refs_.fetch_add(1) + 1; }

std::uint32_t RefCounted::Release() {
  // fetch_sub returns the old count, so just one caller sees zero and deletes. The result is kept
  // in a local because no member may be read after that.
  std::uint32_t left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

// ---- Texture ----

D3D11Texture2D::D3D11Texture2D(D3D11Device* device, const D3D11Texture2DDesc& desc)
    : device_(device), desc_(desc) {
  // Holding the device keeps it alive for as long as any of its textures.
  device_->AddRef();
  device_->liveTextures_.fetch_add(1);
  // Drivers pad rows; a padded pitch keeps readers honest about it.
  std::uint32_t rowBytes = static_cast<std::uint32_t>(desc.width) *
                           (desc.format == DXGI_FORMAT_B8G8R8A8_UNORM ? 4u : 1u);
  // A 1366-pixel BGRA row takes 5464 bytes and gets a pitch of 5632. Both NV12 planes share one
  // pitch, as a chroma row holds half as many samples of two bytes each.
  rowPitch_ = alignUp(rowBytes, 256);
  bytes_.assign(static_cast<std::size_t>(rowPitch_) * planeRows(), 0);
}

D3D11Texture2D::~D3D11Texture2D() {
  // Counted down before Release, which may delete the device along with the counter.
  device_->liveTextures_.fetch_sub(1);
  device_->Release();
}

std::size_t D3D11Texture2D::planeRows() const {
  std::size_t h = static_cast<std::size_t>(desc_.height);
  // NV12 stores a half-height chroma plane below the luma plane: a height of 1080 gives 1080 + 540
  // = 1620 rows.
  return desc_.format == DXGI_FORMAT_NV12 ? h + h / 2 : h;
}

// ---- Context ----

// Serialises a context call when protection is on; otherwise counts calls
// that overlap another one.
class D3D11DeviceContext::Entry {
 public:
  explicit Entry(D3D11DeviceContext* c) : c_(c), locked_(c->protected_.load()) {
    if (locked_) {
      c_->lock_.lock();
    } else if (c_->inside_.fetch_add(1) > 0) {
      // A count above zero before this call entered means another unprotected call was still
      // inside.
      c_->overlaps_.fetch_add(1);
    }
  }
  ~Entry() {
    if (locked_) {
      c_->lock_.unlock();
    } else {
      c_->inside_.fetch_sub(1);
    }
  }

 private:
  D3D11DeviceContext* c_;
  // Remembers the mode found on entry. The destructor must undo what the constructor did, even if
  // protection was switched in the meantime.
  bool locked_;
};

D3D11DeviceContext::D3D11DeviceContext(D3D11Device* device, bool multithreadAvailable)
    : device_(device), multithreadAvailable_(multithreadAvailable) {}

// The multithread object has no lifetime of its own: its references count towards the device, so
// it is deleted here with the context.
D3D11DeviceContext::~D3D11DeviceContext() { delete multithread_; }

// A reference to the context is a reference to the device that owns it, so holding just the
// context keeps both alive.
std::uint32_t D3D11DeviceContext::AddRef() { return device_->AddRef(); }
std::uint32_t D3D11DeviceContext::Release() { return device_->Release(); }

ComPtr<D3D11Multithread> D3D11DeviceContext::queryMultithread() {
  if (!multithreadAvailable_) return nullptr;
  // Makes sure that two threads asking for the first time get the same object. The lock is taken
  // whether or not protection is on.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!multithread_) multithread_ = new D3D11Multithread(this);
  return ComPtr<D3D11Multithread>::share(multithread_);
}

void D3D11DeviceContext::CopyResource(D3D11Texture2D* destination, D3D11Texture2D* source) {
  // Entered before the argument checks, so even a rejected call is serialised or counted as an
  // overlap.
  Entry entry(this);
  if (!destination || !source || destination == source) return;
  if (device_->GetDeviceRemovedReason() != S_OK) return;
  if (destination->device_ != device_ || source->device_ != device_) return;
  const auto& d = destination->desc_;
  const auto& s = source->desc_;
  // Like the other checks this leaves the destination as it was, with no error to return. Equal
  // size and format also mean equal pitch, so the bytes can be copied as one block.
  if (d.width != s.width || d.height != s.height || d.format != s.format) return;
  // A mapped texture's memory is in the hands of whoever called Map, so it takes no part in copies
  // until Unmap.
  if (destination->mapped_ || source->mapped_) return;
  destination->bytes_ = source->bytes_;
}

HRESULT D3D11DeviceContext::Map(D3D11Texture2D* texture, std::uint32_t subresource,
                                D3D11MappedSubresource* mapped) {
  Entry entry(this);
  if (!texture || !mapped || subresource != 0) return E_INVALIDARG;
  if (HRESULT removed = device_->GetDeviceRemovedReason(); removed != S_OK) return removed;
  // Tested after removal, so a removed device reports its own reason and uses up no planned
  // failure. A call that the checks below would reject does use one up.
  if (HRESULT hr = injected(d3d11sim::Call::Map); hr != S_OK) return hr;
  // Reading back therefore takes two steps: CopyResource into a staging texture made with read
  // access, then Map on that. Mapping twice without Unmap is refused.
  if (texture->device_ != device_ || texture->desc_.usage != D3D11Usage::Staging ||
      !(texture->desc_.cpuAccessFlags & D3D11_CPU_ACCESS_READ) || texture->mapped_) {
    return E_INVALIDARG;
  }
  texture->mapped_ = true;
  // Points straight into the texture's own storage, so it must not be used after the texture is
  // gone. Rows are rowPitch bytes apart, not width times pixel size.
  mapped->data = texture->bytes_.data();
  mapped->rowPitch = texture->rowPitch_;
  mapped->depthPitch = static_cast<std::uint32_t>(texture->bytes_.size());
  return S_OK;
}

void D3D11DeviceContext::Unmap(D3D11Texture2D* texture, std::uint32_t subresource) {
  Entry entry(this);
  if (texture && subresource == 0) texture->mapped_ = false;
}

void D3D11DeviceContext::UpdateSubresource(D3D11Texture2D* texture, const std::uint8_t* source,
                                           std::uint32_t sourcePitch) {
  Entry entry(this);
  if (!texture || !source || texture->device_ != device_) return;
  if (device_->GetDeviceRemovedReason() != S_OK) return;
  const auto& d = texture->desc_;
  std::size_t rowBytes =
      static_cast<std::size_t>(d.width) * (d.format == DXGI_FORMAT_B8G8R8A8_UNORM ? 4 : 1);
  // For NV12 this also reads the chroma rows, which must follow the luma rows in `source` at the
  // same pitch. A 1080-row texture reads 1620 source rows.
  for (std::size_t row = 0; row < texture->planeRows(); ++row) {
    // Copied row by row because the two pitches may differ; the padding at the end of each texture
    // row is left alone.
    std::memcpy(texture->bytes_.data() + row * texture->rowPitch_, source + row * sourcePitch,
                rowBytes);
  }
}

// ---- Multithread ----

std::uint32_t D3D11Multithread::AddRef() { return context_->AddRef(); }
// Passes through the context to the device, so this object is never freed by its own count.
std::uint32_t D3D11Multithread::Release() { return context_->Release(); }

bool D3D11Multithread::SetMultithreadProtected(bool on) {
  // Returns the previous setting. Calls already inside the context finish in the mode they started
  // with.
  return context_->protected_.exchange(on);
}

bool D3D11Multithread::GetMultithreadProtected() const { return context_->protected_.load(); }

// ---- Video ----

D3D11VideoDevice::D3D11VideoDevice(D3D11Device* device) : device_(device) { device_->AddRef(); }
D3D11VideoDevice::~D3D11VideoDevice() { device_->Release(); }

HRESULT D3D11VideoDevice::CreateVideoProcessor(int inputWidth, int inputHeight, int outputWidth,
                                               int outputHeight,
                                               ComPtr<D3D11VideoProcessor>* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (inputWidth <= 0 || inputHeight <= 0 || outputWidth <= 0 || outputHeight <= 0) {
    return E_INVALIDARG;
  }
  if (HRESULT removed = device_->GetDeviceRemovedReason(); removed != S_OK) return removed;
  if (HRESULT hr = injected(d3d11sim::Call::CreateVideoProcessor); hr != S_OK) return hr;
  *out = ComPtr<D3D11VideoProcessor>::attach(
      new D3D11VideoProcessor(inputWidth, inputHeight, outputWidth, outputHeight));
  return S_OK;
}

D3D11VideoContext::D3D11VideoContext(D3D11DeviceContext* context) : context_(context) {
  // Ends up as a reference on the device, which owns the context.
  context_->AddRef();
}
D3D11VideoContext::~D3D11VideoContext() { context_->Release(); }

// Copies a crop of a BGRA texture to the top-left corner of an NV12 render target, converting
// colours on the way. It works through the context's Entry, so it is serialised with copies and
// maps when protection is on.
HRESULT D3D11VideoContext::VideoProcessorBlt(D3D11VideoProcessor* processor,
                                             D3D11Texture2D* input, const D3D11Rect& src,
                                             D3D11Texture2D* output, const D3D11Rect& dst) {
  D3D11DeviceContext::Entry entry(context_);
  if (!processor || !input || !output) return E_POINTER;
  D3D11Device* device = context_->device_;
  if (HRESULT removed = device->GetDeviceRemovedReason(); removed != S_OK) return removed;
  if (HRESULT hr = injected(d3d11sim::Call::VideoProcessorBlt); hr != S_OK) return hr;
  if (input->device_ != device || output->device_ != device) return E_INVALIDARG;
  if (input->desc_.format != DXGI_FORMAT_B8G8R8A8_UNORM ||
      output->desc_.format != DXGI_FORMAT_NV12 ||
      !(output->desc_.bindFlags & D3D11_BIND_RENDER_TARGET)) {
    return E_INVALIDARG;
  }
  // The right and bottom edges are exclusive: left 100 and right 740 make 640 pixels.
  const int w = src.right - src.left;
  const int h = src.bottom - src.top;
  if (w <= 0 || h <= 0 || src.left < 0 || src.top < 0 || src.right > input->desc_.width ||
      src.bottom > input->desc_.height) {
    return E_INVALIDARG;
  }
  // Only same-size blits (crops) are simulated; this program never scales here.
  if (dst.right - dst.left != w || dst.bottom - dst.top != h || dst.left != 0 || dst.top != 0 ||
      w > output->desc_.width || h > output->desc_.height) {
    return E_NOTIMPL;
  }

  // The "shader": a per-pixel BT.709 matrix, since libyuv's RGB->YUV
  // matrices here are BT.601 and JPEG only. Chroma is the 2x2 box average.
  const std::uint8_t* in = input->bytes_.data();
  const std::size_t inPitch = input->rowPitch_;
  std::uint8_t* yPlane = output->bytes_.data();
  const std::size_t outPitch = output->rowPitch_;
  // The chroma plane starts after the texture's full height, not after the `h` rows written, so a
  // smaller blit still finds it.
  std::uint8_t* uvPlane = yPlane + outPitch * static_cast<std::size_t>(output->desc_.height);
  for (int row = 0; row < h; ++row) {
    const std::uint8_t* p = in + (src.top + row) * inPitch + src.left * 4;
    std::uint8_t* y = yPlane + row * outPitch;
    for (int col = 0; col < w; ++col, p += 4) {
      // Pixels are stored B, G, R, A, hence p[2] for red. Adding 32768, half of 65536, rounds the
      // shift. White gives 14352420 + 32768, shifted to 219, so Y is 235; black gives 16.
      y[col] = clamp8(16 + ((kYR * p[2] + kYG * p[1] + kYB * p[0] + 32768) >> 16));
    }
  }
  for (int row = 0; row < h / 2; ++row) {
    const std::uint8_t* p0 = in + (src.top + 2 * row) * inPitch + src.left * 4;
    const std::uint8_t* p1 = p0 + inPitch;
    std::uint8_t* uv = uvPlane + row * outPitch;
    // Stopping at col + 1 < w, like h / 2 above, keeps each 2x2 block inside the crop. `col` also
    // serves as the byte offset in the chroma row, since two pixels share one U and V pair.
    for (int col = 0; col + 1 < w; col += 2) {
      const std::uint8_t* a = p0 + col * 4;
      const std::uint8_t* b = p1 + col * 4;
      int bl = a[0] + a[4] + b[0] + b[4];
      int g = a[1] + a[5] + b[1] + b[5];
      int r = a[2] + a[6] + b[2] + b[6];
      // The channels are sums of four pixels, so the shift is 18 instead of 16, which divides by 4
      // as well; 131072 is half of that step. Four pure red pixels have r = 1020 and give U = 102
      // and V = 240.
      uv[col] = clamp8(128 + ((kUR * r + kUG * g + kUB * bl + 131072) >> 18));
      uv[col + 1] = clamp8(128 + ((kVR * r + kVG * g + kVB * bl + 131072) >> 18));
    }
  }
  return S_OK;
}

// ---- Device ----

D3D11Device::D3D11Device(const DxgiAdapterDesc& adapter)
    : adapter_(adapter), context_(new D3D11DeviceContext(this, adapter.multithread)) {}

// Deletes the context directly, since its references were counted on this device and none are
// left.
D3D11Device::~D3D11Device() { delete context_; }

void D3D11Device::markRemoved(HRESULT reason) {
  // Only the first removal takes effect; later ones find a reason already stored and change
  // nothing. A reason that is not a failure code is replaced by DXGI_ERROR_DEVICE_REMOVED, so the
  // device can't stay looking healthy.
  HRESULT expected = S_OK;
  removedReason_.compare_exchange_strong(expected, failed(reason) ? reason
                                                                  : DXGI_ERROR_DEVICE_REMOVED);
}

HRESULT D3D11Device::CreateTexture2D(const D3D11Texture2DDesc& desc,
                                     ComPtr<D3D11Texture2D>* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (HRESULT removed = GetDeviceRemovedReason(); removed != S_OK) return removed;
  if (HRESULT hr = injected(d3d11sim::Call::CreateTexture); hr != S_OK) return hr;
  if (desc.width <= 0 || desc.height <= 0 || desc.width > 16384 || desc.height > 16384 ||
      desc.mipLevels != 1 || desc.arraySize != 1 || desc.sampleCount != 1) {
    return E_INVALIDARG;
  }
  if (desc.format != DXGI_FORMAT_B8G8R8A8_UNORM && desc.format != DXGI_FORMAT_NV12) {
    return E_INVALIDARG;
  }
  // NV12 needs even sizes.
  if (desc.format == DXGI_FORMAT_NV12 && ((desc.width | desc.height) & 1)) return E_INVALIDARG;
  // Staging textures can't be bound and default ones can't be reached by the CPU, so a texture is
  // either a render target or readable through Map.
  if (desc.usage == D3D11Usage::Staging && desc.bindFlags != 0) return E_INVALIDARG;
  if (desc.usage == D3D11Usage::Default && desc.cpuAccessFlags != 0) return E_INVALIDARG;
  *out = ComPtr<D3D11Texture2D>::attach(new D3D11Texture2D(this, desc));
  return S_OK;
}

ComPtr<D3D11DeviceContext> D3D11Device::GetImmediateContext() {
  return ComPtr<D3D11DeviceContext>::share(context_);
}

HRESULT D3D11Device::queryVideoDevice(ComPtr<D3D11VideoDevice>* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Support is decided by the adapter's videoProcessor flag, the same one D3D11CreateDevice checks
  // when video support is asked for.
  if (!adapter_.videoProcessor) return E_NOINTERFACE;
  *out = ComPtr<D3D11VideoDevice>::attach(new D3D11VideoDevice(this));
  return S_OK;
}

HRESULT D3D11Device::queryVideoContext(ComPtr<D3D11VideoContext>* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!adapter_.videoProcessor) return E_NOINTERFACE;
  *out = ComPtr<D3D11VideoContext>::attach(new D3D11VideoContext(context_));
  return S_OK;
}

// ---- Adapters and creation ----

std::vector<DxgiAdapterDesc> enumerateAdapters() {
  SimState& s = sim();
  // The copy returned is made under the lock, so a later setAdapters can't disturb a caller going
  // through it.
  std::lock_guard<std::mutex> lock(s.mutex);
  // No GPU can be driven here: without adapters set by a test (setAdapters,
  // loadAdapterFixture) the machine has none, whatever the environment says.
  return s.adapters;
}

HRESULT D3D11CreateDevice(const DxgiAdapterDesc* adapter, std::uint32_t flags,
                          ComPtr<D3D11Device>* device, ComPtr<D3D11DeviceContext>* context) {
  // Cleared before anything can fail, so callers never keep an old pointer after an error.
  if (device) *device = nullptr;
  if (context) *context = nullptr;
  if (HRESULT hr = injected(d3d11sim::Call::CreateDevice); hr != S_OK) return hr;
  DxgiAdapterDesc chosen;
  if (adapter) {
    chosen = *adapter;
  } else {
    // Without an adapter the first one in the list is used. An explicitly passed adapter need not
    // be in the list.
    auto adapters = enumerateAdapters();
    if (adapters.empty()) return DXGI_ERROR_UNSUPPORTED;
    chosen = adapters.front();
  }
  if ((flags & D3D11_CREATE_DEVICE_VIDEO_SUPPORT) && !chosen.videoProcessor)
    return DXGI_ERROR_UNSUPPORTED;
  auto made = ComPtr<D3D11Device>::attach(new D3D11Device(chosen));
  // Taken before `made` is moved from. A caller that wants only the context still gets a live
  // device, because the context's reference is counted on it.
  if (context) *context = made->GetImmediateContext();
  if (device) *device = std::move(made);
  return S_OK;
}

namespace d3d11sim {

void setAdapters(std::vector<DxgiAdapterDesc> adapters) {
  SimState& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.adapters = std::move(adapters);
}

bool loadAdapterFixture(const std::filesystem::path& file) {
  std::vector<DxgiAdapterDesc> adapters;
  // Parsed into a local list first, so a file that can't be opened leaves the current adapters in
  // place.
  if (!readAdapterFixture(file, &adapters)) return false;
  setAdapters(std::move(adapters));
  return true;
}

void failCalls(Call call, HRESULT hr, int count) {
  Knob& knob = sim().knobs[static_cast<int>(call)];
  // The result is stored before the count, so a call that sees the new count also finds the new
  // result. A count of zero or less cancels the planned failure.
  knob.result.store(hr);
  knob.remaining.store(count > 0 ? count : 0);
}

void removeDevice(D3D11Device* device, HRESULT reason) {
  if (device) device->markRemoved(reason);
}

void reset() {
  SimState& s = sim();
  // Clearing the counts is enough, as a result is read only after a count was taken. Devices that
  // already exist keep their state, including a removal.
  for (auto& knob : s.knobs) knob.remaining.store(0);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.adapters.clear();
}

}  // namespace d3d11sim

}  // namespace halvit::os
