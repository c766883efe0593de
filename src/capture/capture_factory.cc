/*
 * Decides once per process which back-end serves displays and windows, then builds captures and
 * audio sources from that decision. A probe of the X server fills a capability record, which the
 * display and window factories consult through a cached copy. Where window capture is unavailable,
 * displays get a wrapper that owns one running inner capture and replaces it on start. The wrapper
 * keeps callbacks and region itself, so they can be set before an inner capture exists and are
 * handed to whichever candidate is tried. Its two mutexes separate the inner capture from those
 * stored settings.
 */
#include "capture/capture_factory.h"

#include <sys/utsname.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "capture/directshow_capture.h"
#include "capture/dxgi_duplication_capture.h"
#include "capture/gdi_display_capture.h"
#include "capture/wasapi_loopback.h"
#include "capture/wgc_capture.h"
#include "diagnostics/events.h"
#include "diagnostics/page_text.h"
#include "os/x11_display.h"

namespace halvit {
namespace {

constexpr const char* kWindowReason =
    pageText("An X server with the Composite extension is needed for full window capture support.");

// Tries the shared-memory back-end, then GetImage. The inner capture gets
// forwarding callbacks once; the stored callbacks they reach are swapped under
// `callbackMutex`, so a callback replaced while frames flow never races the
// inner pump thread.
class FallbackDisplayCapture final : public ICapture {
 public:
  FallbackDisplayCapture(int outputIndex, bool cursor, int fps)
      : outputIndex_(outputIndex), cursor_(cursor), fps_(fps) {}
  ~FallbackDisplayCapture() override { stop(); }

  // Each attempt builds a fresh candidate. When both fail, startFailure reports the second one's
  // reason, because tryStart overwrites the first.
  bool start() override {
    if (tryStart(std::make_unique<DxgiDuplicationCapture>(outputIndex_, cursor_, fps_))) {
      return true;
    }
    emitEvent("capture.backend_fallback", "capture", "warn",
              "X11 XShm unavailable for display " + std::to_string(outputIndex_) +
                  " - falling back to X11 GetImage capture (higher CPU)",
              {{"outputIndex", outputIndex_}, {"from", "dxgi-duplication"}, {"to", "gdi"}}, "",
              "");
    return tryStart(std::make_unique<GdiDisplayCapture>(outputIndex_, cursor_, fps_));
  }

  // The inner capture is moved out under the lock but stopped after it is released. A frame
  // callback that asks for width() needs mutex_, so holding it here could deadlock with an inner
  // stop that waits for its delivery thread. A second stop, such as the destructor's, finds
  // nothing to do.
  void stop() override {
    std::unique_ptr<ICapture> inner;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inner = std::move(inner_);
    }
    if (inner) inner->stop();
  }

  int startFailure() const override { return startFailure_; }

  int width() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return inner_ ? inner_->width() : 0;
  }
  int height() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return inner_ ? inner_->height() : 0;
  }
  ContentState contentState() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return inner_ ? inner_->contentState() : ContentState::Live;
  }

  // An empty function is stored as a null pointer, so the forwarding lambdas need to test only the
  // pointer. Replacing a callback drops just the slot's reference; a call already under way holds
  // its own and finishes with the old one.
  void setBgraCallback(BgraFrameCallback callback) override {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    bgraCallback_ = callback ? std::make_shared<const BgraFrameCallback>(std::move(callback)) : nullptr;
  }
  void setEndedCallback(EndedCallback callback) override {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    endedCallback_ = callback ? std::make_shared<const EndedCallback>(std::move(callback)) : nullptr;
  }
  void setSizeChangedCallback(SizeChangedCallback callback) override {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    sizeChangedCallback_ =
        callback ? std::make_shared<const SizeChangedCallback>(std::move(callback)) : nullptr;
  }
  void setContentStateCallback(ContentStateCallback callback) override {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    contentStateCallback_ =
        callback ? std::make_shared<const ContentStateCallback>(std::move(callback)) : nullptr;
  }
  // callbackMutex_ must be released before applyToInner runs: that takes mutex_ and then
  // callbackMutex_ again, so keeping it would lock it twice and reverse the lock order.
  void setRegion(int x, int y, int width, int height) override {
    {
      std::lock_guard<std::mutex> lock(callbackMutex_);
      region_ = CaptureRegion{x, y, width, height};  // unclamped: the inner capture clamps
      regionSet_ = true;
    }
    applyToInner();
  }

 private:
  // Forwards the stored region to the running inner capture.
  void applyToInner() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inner_) applyRegionTo(*inner_);
  }

  // Copies the region out first, so callbackMutex_ is not held during the call into the capture.
  // regionSet_ tells a region never set from an explicit 0, 0, 0, 0, which has to be forwarded to
  // return to the whole frame.
  void applyRegionTo(ICapture& capture) {
    CaptureRegion region;
    bool set = false;
    {
      std::lock_guard<std::mutex> lock(callbackMutex_);
      region = region_;
      set = regionSet_;
    }
    if (set) capture.setRegion(region.x, region.y, region.width, region.height);
  }

  // The lambdas capture this, so the wrapper has to outlive any delivery by the inner capture; the
  // destructor's stop comes before the members are destroyed. With an empty slot the call is
  // simply dropped.
  void applyTo(ICapture& capture) {
    capture.setBgraCallback([this](const std::uint8_t* pixels, int w, int h, int stride,
                                   std::int64_t ts) {
      if (auto callback = load(bgraCallback_)) (*callback)(pixels, w, h, stride, ts);
    });
    capture.setEndedCallback([this] {
      if (auto callback = load(endedCallback_)) (*callback)();
    });
    capture.setSizeChangedCallback([this](int w, int h) {
      if (auto callback = load(sizeChangedCallback_)) (*callback)(w, h);
    });
    capture.setContentStateCallback([this](ContentState state) {
      if (auto callback = load(contentStateCallback_)) (*callback)(state);
    });
    applyRegionTo(capture);
  }

  // Takes the slot by reference so that the pointer itself is read under the lock. The caller
  // invokes the copy after the lock is gone, which lets a callback replace itself and keeps a slow
  // one from blocking the setters.
  template <class T>
  std::shared_ptr<const T> load(const std::shared_ptr<const T>& slot) const {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    return slot;
  }

  // Callbacks and region go in before start, since frames may arrive before start returns. The
  // candidate becomes inner_ only once it runs; until then width() and height() answer from the
  // earlier capture or with 0. A failed candidate is destroyed on return and leaves inner_
  // untouched.
  bool tryStart(std::unique_ptr<ICapture> candidate) {
    applyTo(*candidate);
    if (!candidate->start()) {
      startFailure_ = candidate->startFailure();
      return false;
    }
    // Declared outside the locked block so that a replaced capture is destroyed after mutex_ is
    // released, not while readers wait on it.
    std::unique_ptr<ICapture> previous;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      previous = std::move(inner_);
      inner_ = std::move(candidate);
      // A region set while the candidate was starting.
      applyRegionTo(*inner_);
    }
    // Clears the reason left by a failed first attempt once the fallback has started.
    startFailure_ = static_cast<int>(CaptureStartFailure::Generic);
    return true;
  }

  const int outputIndex_;
  const bool cursor_;
  const int fps_;
  mutable std::mutex mutex_;
  std::unique_ptr<ICapture> inner_;  // guarded by mutex_
  int startFailure_ = static_cast<int>(CaptureStartFailure::Generic);

  mutable std::mutex callbackMutex_;  // taken inside mutex_, never the other way
  std::shared_ptr<const BgraFrameCallback> bgraCallback_;
  std::shared_ptr<const EndedCallback> endedCallback_;
  std::shared_ptr<const SizeChangedCallback> sizeChangedCallback_;
  std::shared_ptr<const ContentStateCallback> contentStateCallback_;
  bool regionSet_ = false;
  CaptureRegion region_;  // one unit, guarded by callbackMutex_
};

// Removes one pair of matching quotes. A lone quote character is shorter than 2 and stays, as do
// mismatched ends; backslash escapes inside are not resolved.
std::string trimQuotes(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

// The first matching line wins, and the whole text before the first '=' must equal the key, so
// NAME does not match PRETTY_NAME. Later '=' characters stay in the value. An unreadable file
// gives the same "" as a missing key.
std::string readOsReleaseText(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || line.compare(0, eq, key) != 0 || eq != key.size()) continue;
    return trimQuotes(line.substr(eq + 1));
  }
  return "";
}

// The file is opened once just to tell an unreadable file from one that lacks the keys. With only
// VERSION_ID="12" in it and kernel release 6.1, the result is "Linux version 12 (build 6.1)".
std::string describeOsVersion(const std::string& osReleasePath, const std::string& kernelRelease) {
  std::ifstream probe(osReleasePath);
  if (!probe) return "";
  std::string name = readOsReleaseText(osReleasePath, "NAME");
  if (name.empty()) name = "Linux";
  std::string version = readOsReleaseText(osReleasePath, "VERSION_ID");
  if (version.empty()) version = readOsReleaseText(osReleasePath, "VERSION");
  std::string text = name;
  if (!version.empty()) text += " version " + version;
  if (!kernelRelease.empty()) text += " (build " + kernelRelease + ")";
  return text;
}

// If uname fails, the kernel text is empty and the build part is left out.
std::string describeWindowsVersion() {
  utsname uts{};
  const std::string kernel = uname(&uts) == 0 ? uts.release : "";
  return describeOsVersion("/etc/os-release", kernel);
}

// Checks the connection and Damage but not Composite, which the capability probe tests beforehand.
// hrText is left as it was on success.
bool probeCaptureItemInterop(std::string& hrText) {
  const auto facts = os::x11ServerFacts();
  if (!facts.connected) {
    hrText = "XOpenDisplay failed";
    return false;
  }
  if (!facts.damage) {
    hrText = hresultHex(0x80004002u);  // no such interface
    return false;
  }
  return true;
}

std::string captureBackendText(const std::string& backend) {
  if (backend == "wgc") return "X11 Composite";
  if (backend == "dxgi-duplication") return "X11 XShm";
  if (backend == "gdi") return "X11 GetImage";
  return backend;
}

CaptureCapabilities probeCaptureCapabilities() {
  CaptureCapabilities caps;
  caps.osDescription = describeWindowsVersion();
  const auto facts = os::x11ServerFacts();
  // One combined result decides both window capture and the display back-end, so they switch
  // together. Without a connection or Composite, the interop probe is skipped and interopHr is
  // reported empty.
  const bool supported = facts.connected && facts.composite;
  std::string hrText;
  const bool interop = supported && probeCaptureItemInterop(hrText);
  if (supported && interop) {
    caps.windowCapture = true;
    caps.displayBackend = "wgc";
  } else {
    caps.windowCapture = false;
    caps.displayBackend = "dxgi-duplication";
    caps.windowReason = kWindowReason;
  }
  emitEvent("capture.capabilities", "capture", caps.windowCapture ? "info" : "warn",
            "capture backends: display=" + captureBackendText(caps.displayBackend) +
                " window=" + (caps.windowCapture ? captureBackendText("wgc") : "unavailable") +
                " on " +
                (caps.osDescription.empty() ? std::string("unknown OS") : caps.osDescription),
            {{"os", caps.osDescription},
             {"wgcSupported", supported},
             {"wgcInterop", supported && interop},
             {"interopHr", hrText},
             {"displayBackend", caps.displayBackend},
             {"windowCapture", caps.windowCapture}},
            "", "");
  return caps;
}

// Initialisation of a function-local static runs once, and threads arriving meanwhile wait for it.
// The record therefore does not follow later changes in the X server, and its event is not
// repeated by later calls.
const CaptureCapabilities& captureCapabilities() {
  static const CaptureCapabilities caps = probeCaptureCapabilities();
  return caps;
}

std::unique_ptr<ICapture> createDisplayCapture(int outputIndex, bool cursor, int fps) {
  if (captureCapabilities().displayBackend == "wgc") {
    return std::make_unique<WgcCapture>(outputIndex, cursor, fps);
  }
  return std::make_unique<FallbackDisplayCapture>(outputIndex, cursor, fps);
}

// Skips the capability check, so the fallback can be had even where createDisplayCapture would
// choose WgcCapture.
std::unique_ptr<ICapture> createFallbackDisplayCapture(int outputIndex, bool cursor, int fps) {
  return std::make_unique<FallbackDisplayCapture>(outputIndex, cursor, fps);
}

// Windows have no second back-end, so callers must handle a null result.
std::unique_ptr<ICapture> createWindowCapture(WindowHandle hwnd, bool cursor, int fps) {
  const auto& caps = captureCapabilities();
  if (caps.windowCapture) return std::make_unique<WgcCapture>(hwnd, cursor, fps);
  emitEventNoFields("capture.unsupported", "capture", "error",
                    "window capture unavailable on this OS - " + caps.windowReason, "", "");
  return nullptr;
}

std::unique_ptr<ICapture> createDeviceCapture(const std::string& devicePath,
                                              const DeviceMode& mode, int fps) {
  return std::make_unique<DirectShowCapture>(devicePath, mode, fps);
}

std::unique_ptr<IAudioSource> createSystemLoopback() {
  return std::make_unique<WasapiLoopback>(WasapiLoopback::SystemLoopback, "");
}

std::unique_ptr<IAudioSource> createAudioDeviceCapture(const std::string& endpointId) {
  return std::make_unique<WasapiLoopback>(WasapiLoopback::CaptureEndpoint, endpointId);
}

// The window is resolved to its process here, once; the id is set before the caller receives the
// source and can start it.
std::unique_ptr<IAudioSource> createProcessLoopback(WindowHandle hwnd) {
  if (hwnd == 0 || !os::x11WindowExists(hwnd)) return nullptr;
  const std::uint32_t pid = os::x11WindowProcessId(hwnd);
  if (pid == 0) return nullptr;
  auto source = std::make_unique<WasapiLoopback>(WasapiLoopback::ProcessLoopback, "");
  source->setProcessId(pid);
  return source;
}

void bringWindowToFront(WindowHandle hwnd) {
  if (hwnd == 0) return;
  os::x11BringToFront(hwnd);
}

// The outputs are written only on success. A window with no positive size counts as a failure, so
// callers never get an empty rectangle.
bool windowScreenRect(WindowHandle hwnd, int& x, int& y, int& width, int& height) {
  if (hwnd == 0) return false;
  os::X11WindowFacts facts;
  if (!os::x11WindowFacts(hwnd, &facts) || facts.width <= 0 || facts.height <= 0) return false;
  x = facts.x;
  y = facts.y;
  width = facts.width;
  height = facts.height;
  return true;
}

}  // namespace halvit
