/*
 * Runs one stream from its source to the wall: a capture delivers frames through callbacks, a gate
 * checks them, and the transport receives either the frame or a drawn card in its place. start()
 * builds the capture, the transport and the mixer in that order and wires them together; stop()
 * takes them down with the mixer last and also cleans up after a failed start. Privacy, a detached
 * desktop session and a held region are flags shared by the gate and the reported content state. A
 * small preview copy is kept beside the stream under its own mutex.
 */
#include "stream/source_session.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "capture/capture_factory.h"
#include "capture/placeholder_cards.h"
#include "capture/session_display_watcher.h"
#include "capture/streaming_power_policy.h"
#include "capture/synthetic_audio.h"
#include "capture/synthetic_capture.h"
#include "diagnostics/events.h"
#include "diagnostics/log.h"
#include "diagnostics/page_text.h"
#include "media/video_file_capture.h"

namespace halvit {
namespace {

constexpr int kMixerRate = 48000;
constexpr int kMixerChannels = 2;
constexpr int kPreviewSide = 256;
// previewDue() compares with "greater than", so a gap of exactly 200 ms already passes: at most
// about five previews a second.
constexpr std::int64_t kPreviewGapNs = 199999999;

// Guards both test hooks below. The function-local statics are built on first use, so no
// initialization order between source files matters.
std::mutex& seamMutex() {
  static std::mutex mutex;
  return mutex;
}
SourceSession::CaptureFactory& captureFactorySeam() {
  static SourceSession::CaptureFactory factory;
  return factory;
}
std::function<std::vector<DisplayInfo>()>& displayListSeam() {
  static std::function<std::vector<DisplayInfo>()> list;
  return list;
}

// The hook is copied under the lock and called after it is released, so a hook that sets a new
// list does not deadlock.
std::vector<DisplayInfo> currentDisplays() {
  std::function<std::vector<DisplayInfo>()> list;
  {
    std::lock_guard<std::mutex> lock(seamMutex());
    list = displayListSeam();
  }
  return list ? list() : listDisplays();
}

// Monotonic time for measuring gaps; setting the system clock does not disturb it.
std::int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wall-clock time, used for the moment a content state began, which is reported outside the
// process.
std::int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A renderer that did not give exactly width x height x 4 bytes is replaced
// by a flat colour, so the stream never stops for a drawing failure.
void fitCard(std::vector<std::uint8_t>& pixels, int width, int height, std::uint8_t b,
             std::uint8_t g, std::uint8_t r) {
  // The cast on the first factor makes the whole product std::size_t, so large sizes do not
  // overflow int.
  const std::size_t size = static_cast<std::size_t>(width) * height * 4;
  if (pixels.size() == size) return;
  pixels.resize(size);
  for (std::size_t i = 0; i < size; i += 4) {
    pixels[i] = b;
    pixels[i + 1] = g;
    pixels[i + 2] = r;
    pixels[i + 3] = 255;
  }
}

// Longer side at most 256, never below 1.
void previewSize(int width, int height, int& outWidth, int& outHeight) {
  // Both sizes must be above 0, which the callers check. 1920x1080 gives 256x144 and 1080x1920
  // gives 144x256; a 4000x10 strip would round to height 0 and is raised to 1. Smaller pictures
  // are not enlarged.
  if (width < height) {
    outHeight = std::min(height, kPreviewSide);
    outWidth = static_cast<int>(static_cast<std::int64_t>(width) * outHeight / height);
  } else {
    outWidth = std::min(width, kPreviewSide);
    outHeight = static_cast<int>(static_cast<std::int64_t>(height) * outWidth / width);
  }
  outWidth = std::max(outWidth, 1);
  outHeight = std::max(outHeight, 1);
}

// The colour conversion can land slightly outside a byte; without the clamp it would wrap, turning
// bright spots dark.
std::uint8_t clampByte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

// Takes effect at the next makeCapture(); a capture that already exists stays. An empty factory
// brings the real captures back.
void SourceSession::setCaptureFactoryForTest(CaptureFactory factory) {
  std::lock_guard<std::mutex> lock(seamMutex());
  captureFactorySeam() = std::move(factory);
}

// Read at each region check, so a test can change the display's size while a session runs. An
// empty function restores the real list.
void SourceSession::setDisplayListForTest(std::function<std::vector<DisplayInfo>()> list) {
  std::lock_guard<std::mutex> lock(seamMutex());
  displayListSeam() = std::move(list);
}

SourceSession::SourceSession(std::string id, TransportConfig transportConfig,
                             SourceOptions sourceOptions)
    : streamId(std::move(id)),
      config(std::move(transportConfig)),
      options(std::move(sourceOptions)) {
  // Works on the members, because the constructor's parameters have been moved from by now.
  completeTransportConfig(config, options, streamId);
}

SourceSession::~SourceSession() { stop(); }

std::string SourceSession::passthroughCodec() const { return passthroughCodecFor(options); }

bool SourceSession::start() {
  // The flag pairs one begin with one end, so a repeated start() without a stop() does not begin
  // twice.
  if (!holdsPerfMode_) {
    beginStreamingPerfMode();
    holdsPerfMode_ = true;
  }
  // stop() is needed even here, to give back the performance mode taken above.
  if (!makeCapture()) {
    stop();
    return false;
  }
  {
    // abortStart() may run on another thread, so the pointer is replaced under the mutex it uses.
    std::lock_guard<std::mutex> lock(abortMutex_);
    transport.reset();
    transport = timings_ ? std::make_unique<WebRtcTransport>(*timings_)
                         : std::make_unique<WebRtcTransport>();
    // An abort that came before the transport existed is passed on now; otherwise it would be
    // lost.
    if (startAborted_) transport->abortStart();
  }
  mixer.reset();
  mixer = std::make_unique<AudioMixer>(kMixerRate, kMixerChannels);

  // A capture that brings its own sound decides the audio input; the option-based choices below
  // apply only when it has none, apart from the file case that drops it.
  std::unique_ptr<IAudioSource> own = capture->createAudioSource();
  if (own && !options.file.empty()) {
    // A file's sound that is not sent is let go before the picture starts.
    if (options.fileAudio) mixer->addInput("File audio", "file", std::move(own));
    own.reset();
  } else if (own) {
    mixer->addInput(syntheticAudioLabel(options.syntheticAudio), "synthetic", std::move(own));
  } else if (options.kind == kSourceDevice) {
    // A device streams only the audio endpoint it names, whatever `audio` says.
    const std::string prefix = "wasapi:";
    // "wasapi:abc" opens endpoint "abc". With another prefix, or when the endpoint cannot be
    // opened, the device streams without an audio input.
    if (options.audioSource.size() >= prefix.size() &&
        options.audioSource.compare(0, prefix.size(), prefix) == 0) {
      if (auto device = createAudioDeviceCapture(options.audioSource.substr(prefix.size())))
        mixer->addInput(pageText("Device audio"), "mic", std::move(device));
    }
  } else if (!options.audio) {
    // No input.
  } else if (options.kind == kSourceWindow && options.hwnd != 0) {
    // Started here, before it joins the mixer, because only a successful start shows that
    // per-window audio works; a failure can still switch to system audio.
    auto process = createProcessLoopback(options.hwnd);
    if (process && process->start()) {
      mixer->addInput(pageText("Window audio"), "window", std::move(process));
    } else {
      std::fputs("SourceSession: per-app loopback unavailable - falling back to system audio\n",
                 stderr);
      // The failed loopback is released before another one is opened.
      process.reset();
      if (auto system = createSystemLoopback())
        mixer->addInput(pageText("System audio (fallback)"), "system", std::move(system));
    }
  } else {
    if (auto system = createSystemLoopback())
      mixer->addInput(pageText("System audio"), "system", std::move(system));
  }

  // An empty mixer is still attached unless the inputs are fixed, so that addAudioInput() can
  // bring sound into a running stream. The transport gets a raw pointer; the session keeps
  // ownership.
  if (!audioInputsFixed || !mixer->inputs().empty()) transport->audioSource = mixer.get();
  if (onStopStream) transport->onStopStream = onStopStream;
  // The callbacks capture this, so the session must outlive the transport; stop() in the
  // destructor sees to that.
  transport->onAuthError = [this](const std::string& reason) {
    emitEventNoFields("stream.error", "error", "error", "auth error: " + reason, streamId,
                      config.clientId);
    if (onAuthError) onAuthError(reason);
  };
  transport->onProtocolError = [this](const std::string& reason, const std::string& message) {
    emitEventNoFields("stream.error", "error", "error", "protocol mismatch: " + message, streamId,
                      config.clientId);
    if (onProtocolError) onProtocolError(reason, message);
  };
  // The new value is stored before listeners are told, so a listener that reads onCanvas sees the
  // current one.
  transport->onCanvasStatus = [this](bool on) {
    onCanvas = on;
    if (onStateChanged) onStateChanged();
  };
  transport->onMediaConnected = [this](bool connected) {
    if (connected)
      emitInfoEvent("stream.start", "stream", "stream connected", streamId, config.clientId);
    else
      emitInfoEvent("stream.stop", "stream", "stream disconnected", streamId, config.clientId);
    if (onStateChanged) onStateChanged();
  };
  if (onLinkFallback) transport->onLinkFallback = onLinkFallback;
  // Limits and callbacks are set before the transport starts, so the first frames already go
  // through them.
  transport->setMaxBitrateKbps(options.maxBitrateKbps);
  transport->setMaxFps(options.maxFps);
  wireCaptureToTransport();

  // The transport starts first, so captured frames have somewhere to go; if it fails, the capture
  // is not started at all.
  if (transport->start(config) && capture->start()) {
    // Reports the state to the new transport if it differs from the last one reported, for example
    // a region already held when makeCapture() checked it.
    updateContentState();
    return true;
  }
  // Undoes whichever part did start, so a failed start() leaves no capture, transport or mixer
  // behind.
  stop();
  return false;
}

// Can interrupt a start() in progress, since start() does not hold this mutex while the transport
// connects. The flag stays raised, so a later start() on this session is aborted as well.
void SourceSession::abortStart() {
  std::lock_guard<std::mutex> lock(abortMutex_);
  startAborted_ = true;
  if (transport) transport->abortStart();
}

// Capture goes first because its frame callbacks hold a raw pointer to the transport. A second
// call finds null pointers and a lowered flag and does nothing.
void SourceSession::stop() {
  if (capture) capture->stop();
  if (transport) transport->stop();
  capture.reset();
  {
    // Only the release is locked: abortStart() then sees either a live transport or null, and
    // stopping the transport does not block it.
    std::lock_guard<std::mutex> lock(abortMutex_);
    transport.reset();
  }
  // The transport's audio device read the mixer until the transport stopped.
  mixer.reset();
  // Lowered before the end call, so the mode is given back once however often stop() runs.
  if (holdsPerfMode_) {
    holdsPerfMode_ = false;
    endStreamingPerfMode();
  }
}

// Builds the capture for options.kind without starting it, then sets its region and state
// callbacks. Returns false with capture null when none could be made. Used by start() and
// switchSource(), which install the frame callbacks afterwards.
bool SourceSession::makeCapture() {
  capture.reset();
  CaptureFactory seam;
  {
    std::lock_guard<std::mutex> lock(seamMutex());
    seam = captureFactorySeam();
  }
  // A test factory replaces every kind of capture, not only the one under test.
  if (seam) {
    capture = seam(options);
  } else if (options.kind == kSourceWindow) {
    capture = createWindowCapture(options.hwnd, options.cursor, options.fps);
  } else if (options.kind == kSourceDevice) {
    capture = createDeviceCapture(options.deviceId, options.deviceMode, options.fps);
  } else if (options.kind == kSourceSynthetic && !options.file.empty()) {
    // Passed through, the file starts when the wall can take its first keyframe.
    capture = openVideoFileCapture(options.file, passthroughCodec(), {}, true);
  } else if (options.kind == kSourceSynthetic) {
    capture = std::make_unique<SyntheticCapture>(options.syntheticWidth, options.syntheticHeight,
                                                 options.fps, options.syntheticIndex,
                                                 options.label, options.syntheticAudio);
  } else {
    capture = createDisplayCapture(options.displayIndex, options.cursor, options.fps);
  }
  if (!capture) return false;
  // Width or height 0 means the whole source, so the capture is told nothing. The reference size
  // is the resolution the region was chosen at.
  if (options.region.w > 0 && options.region.h > 0) {
    capture->setRegion(options.region.x, options.region.y, options.region.w, options.region.h);
    capture->setRegionReferenceSize(options.refWidth, options.refHeight);
  }
  // Decides the hold before any frame arrives, so the first frame of a region on a resized display
  // is already replaced by the card.
  checkRegionHold();
  // The reported size is ignored; checkRegionHold() asks the display list instead. The state is
  // updated only when the hold flipped.
  capture->setSizeChangedCallback([this](int, int) {
    const bool before = regionHeld.load();
    checkRegionHold();
    if (regionHeld.load() != before) updateContentState();
  });
  capture->setEndedCallback([this] {
    if (onSourceLost) onSourceLost();
  });
  // Stored before the update, because contentStateName() reads captureState_.
  capture->setContentStateCallback([this](ContentState state) {
    captureState_ = state;
    updateContentState();
  });
  return true;
}

// Both ends must exist: the callbacks dereference the capture and the transport without checking
// again.
void SourceSession::wireCaptureToTransport() {
  if (!capture || !transport) return;
  installFrameCallbacks();
}

// Connects the four frame forms a capture may deliver: encoded, native, NV12 and BGRA. Each
// follows the same path: gate, push, hook, then a preview where pixels can be read. The transport
// pointer is copied into the callbacks and stays valid across switchSource(), which replaces only
// the capture.
void SourceSession::installFrameCallbacks() {
  WebRtcTransport* const t = transport.get();
  capture->setEncodedCallback(
      [this, t](const std::shared_ptr<const EncodedAccessUnit>& unit, std::int64_t timestampUs) {
        // A true result means the gate has already sent a card, so the frame itself must not go
        // out. Encoded units store no preview, since that would need a decoder.
        if (!unit || gateFrame(unit->width, unit->height)) return;
        t->pushEncodedAccessUnit(unit, timestampUs);
        afterPush();
      });
  capture->setNativeFrameCallback([this, t](const std::shared_ptr<INativeFrame>& frame) {
    if (!frame || gateFrame(frame->width(), frame->height())) return;
    t->pushNativeFrame(frame);
    afterPush();
    const int width = frame->width();
    const int height = frame->height();
    // previewDue() comes last because a true answer uses up the time slot; the costly read-back
    // below then runs only when a preview is wanted.
    if (width <= 0 || height <= 0 || !previewDue()) return;
    std::vector<std::uint8_t> nv12;
    // NV12 is a full-size luma plane followed by half as many bytes of chroma: 1920x1080 needs
    // 2073600 + 1036800 = 3110400 bytes.
    const std::size_t need =
        static_cast<std::size_t>(width) * height + static_cast<std::size_t>(width) * height / 2;
    // A failed or short read keeps the previous preview; the next attempt waits for the next slot.
    if (!frame->readNv12(nv12) || nv12.size() < need) return;
    storePreviewNv12(nv12.data(), width, nv12.data() + static_cast<std::size_t>(width) * height,
                     width, width, height);
  });
  capture->setNv12Callback([this, t](const std::uint8_t* y, int yStride, const std::uint8_t* uv,
                                     int uvStride, int width, int height,
                                     std::int64_t timestampUs) {
    if (gateFrame(width, height)) return;
    t->pushNv12Frame(y, yStride, uv, uvStride, width, height, timestampUs,
                     capture->nv12Colour(), capture->nv12PictureArea());
    afterPush();
    // The time check is made here because storePreviewNv12() does not make it;
    // storePreviewFrame(), used for BGRA, checks for itself.
    if (width > 0 && height > 0 && y && uv && previewDue())
      storePreviewNv12(y, yStride, uv, uvStride, width, height);
  });
  capture->setBgraCallback([this, t](const std::uint8_t* pixels, int width, int height,
                                     int stride, std::int64_t timestampUs) {
    if (gateFrame(width, height)) return;
    t->pushBgraFrame(pixels, width, height, stride, timestampUs);
    afterPush();
    storePreviewFrame(pixels, width, height, stride);
  });
}

void SourceSession::afterPush() {
  if (frameHook_) frameHook_();
}

// Replaces the capture under a running transport, so the stream keeps its connection. Only the
// fields copied below change; audio, codec and limits stay as they were. On failure the old
// capture is already gone and the transport keeps running, so the caller must switch again or
// stop.
bool SourceSession::switchSource(SourceOptions next) {
  if (!transport) return false;
  if (capture) capture->stop();
  capture.reset();
  options.kind = next.kind;
  options.displayIndex = next.displayIndex;
  options.hwnd = next.hwnd;
  options.deviceId = next.deviceId;
  options.deviceMode = next.deviceMode;
  options.cursor = next.cursor;
  options.fps = next.fps;
  options.region = next.region;
  options.refWidth = next.refWidth;
  options.refHeight = next.refHeight;
  // An empty label keeps the current name.
  if (!next.label.empty()) options.label = next.label;
  if (!makeCapture()) return false;
  // The callbacks belong to the old capture object, so the new one needs its own set before it
  // starts.
  installFrameCallbacks();
  if (!capture->start()) return false;
  // The new name and type are announced only once the new source has started.
  config.sourceType = sourceTypeForKind(options.kind);
  transport->renameStream(options.label, config.sourceType);
  return true;
}

// Adds one input to the running mixer: kind 0 is system sound, 1 a microphone, 2 the window's own
// sound. Returns the mixer's result, or -1 without a mixer, for an unknown kind, for a key already
// present or when the source cannot be opened.
int SourceSession::addAudioInput(int kind, const std::string& deviceId, const std::string& label) {
  if (!mixer) return -1;
  // Keys are shared with the inputs added by start(): a device source's own audio counts as "mic"
  // and blocks kind 1.
  auto has = [this](const std::string& key) {
    for (const auto& input : mixer->inputs())
      if (input.kind == key) return true;
    return false;
  };
  std::string key;
  std::string defaultLabel;
  std::unique_ptr<IAudioSource> source;
  if (kind == 0) {
    key = "system";
    defaultLabel = pageText("System audio");
    if (has(key)) return -1;
    source = createSystemLoopback();
  } else if (kind == 1) {
    key = "mic";
    defaultLabel = pageText("Microphone");
    if (has(key)) return -1;
    source = createAudioDeviceCapture(deviceId);
  } else if (kind == 2) {
    if (options.kind == kSourceWindow && options.hwnd != 0) {
      if (has("window")) return -1;
      source = createProcessLoopback(options.hwnd);
      key = "window";
      defaultLabel = pageText("Window audio");
    }
    // Reached when the source is not a window or its loopback could not be created. Key and label
    // change to system, and the duplicate check is repeated for the new key.
    if (!source) {
      key = "system";
      defaultLabel = pageText("System audio");
      if (has(key)) return -1;
      source = createSystemLoopback();
    }
  } else {
    return -1;
  }
  if (!source) return -1;
  return mixer->addInput(label.empty() ? defaultLabel : label, key, std::move(source));
}

// These getters report 0 or false while the transport or capture is absent, as before start() and
// after stop().
int SourceSession::capturedFps() const { return transport ? transport->capturedFps() : 0; }
int SourceSession::encodeFps() const { return transport ? transport->acceptedFps() : 0; }
int SourceSession::sendKbps() const { return transport ? transport->sentKbps() : 0; }
bool SourceSession::isConnected() const { return transport && transport->mediaConnected(); }
int SourceSession::captureWidth() const { return capture ? capture->width() : 0; }
int SourceSession::captureHeight() const { return capture ? capture->height() : 0; }
int SourceSession::encodeWidth() const { return transport ? transport->encodeWidth() : 0; }
int SourceSession::encodeHeight() const { return transport ? transport->encodeHeight() : 0; }
int SourceSession::maxBitrateKbps() const { return transport ? transport->maxBitrateKbps() : 0; }
int SourceSession::maxFps() const { return transport ? transport->maxFps() : 0; }
int SourceSession::linkFps() const { return transport ? transport->linkFpsCap() : 0; }

std::vector<AudioMixerInputInfo> SourceSession::audioInputs() const {
  return mixer ? mixer->inputs() : std::vector<AudioMixerInputInfo>{};
}

EncoderSelection::Snapshot SourceSession::encoderSelection() const {
  return transport ? transport->encoderSelection() : EncoderSelection::Snapshot{};
}

// ---- Frame gate, cards, content state, privacy, region hold, preview ----

bool SourceSession::gateFrame(int width, int height) {
  // Returns true when the frame was dealt with and must be dropped, even if no card could be drawn
  // for its size. Only displays and windows depend on the desktop session; devices, files and
  // synthetic sources go on while it is detached.
  const bool detached = (options.kind == kSourceDisplay || options.kind == kSourceWindow) &&
                        currentSessionDisplay() == SessionDisplay::Detached;
  // exchange() returns the old value, so the state is updated on a change and not on every frame.
  if (sessionDetached.exchange(detached) != detached) updateContentState();
  // Privacy is tested first, so no other card can show while it is on. contentStateName() uses the
  // same order; keep the two in step.
  if (isPrivate.load()) {
    pushPrivateCard(width, height);
    return true;
  }
  if (detached) {
    pushNoDesktopCard(width, height);
    return true;
  }
  if (regionHeld.load()) {
    pushRegionHeldCard(width, height);
    return true;
  }
  return false;
}

// The card is drawn once per size and then sent again for each gated frame. Unlike the other cards
// it is not stored as a preview, because setPrivate() keeps the preview empty.
void SourceSession::pushPrivateCard(int width, int height) {
  if (!transport || width <= 0 || height <= 0) return;
  Card& card = privateCard_;
  if (card.pixels.empty() || card.width != width || card.height != height) {
    card.pixels = renderPrivateCard(width, height);
    fitCard(card.pixels, width, height, 68, 64, 64);
    card.width = width;
    card.height = height;
  }
  transport->pushBgraFrame(card.pixels.data(), width, height, width * 4, 0);
}

// Rounds odd sizes down to even ones before drawing: 1921x1081 becomes 1920x1080, and a side of 1
// becomes 0 and is refused.
void SourceSession::pushNoDesktopCard(int width, int height) {
  if (!transport) return;
  width &= ~1;
  height &= ~1;
  if (width <= 1 || height <= 1) return;
  Card& card = noDesktopCard_;
  if (card.pixels.empty() || card.width != width || card.height != height) {
    card.pixels = renderNoDesktopCard(width, height);
    fitCard(card.pixels, width, height, 64, 176, 240);
    card.width = width;
    card.height = height;
  }
  transport->pushBgraFrame(card.pixels.data(), width, height, width * 4, 0);
  // The preview shows the card too, rather than the last picture of the desktop.
  storePreviewFrame(card.pixels.data(), width, height, width * 4);
}

void SourceSession::pushRegionHeldCard(int width, int height) {
  if (!transport) return;
  int cardWidth = 0;
  int cardHeight = 0;
  // The card takes the region's size, as the cropped picture would, so a region of 801x600 gives a
  // card of 800x600. A region under 2 pixels on a side uses the frame's size.
  if (options.region.w >= 2 && options.region.h >= 2) {
    cardWidth = options.region.w & ~1;
    cardHeight = options.region.h & ~1;
  } else {
    if (width < 2) return;
    cardWidth = width & ~1;
    cardHeight = height & ~1;
  }
  // Catches a frame height of 1, which the rounding above turned into 0.
  if (cardHeight <= 0) return;
  int displayWidth = 0;
  int displayHeight = 0;
  {
    std::lock_guard<std::mutex> lock(holdMutex_);
    // Sizes stay 0 when no check applies or the display could not be read.
    if (holdKnown_) {
      displayWidth = displayWidth_;
      displayHeight = displayHeight_;
    }
  }
  const int generation = holdGeneration.load();
  Card& card = regionCard_;
  // The card shows the display's size, so an equal card size is not enough to reuse it; the
  // generation forces a redraw when the display changes while held.
  if (card.pixels.empty() || card.width != cardWidth || card.height != cardHeight ||
      card.generation != generation) {
    card.pixels = renderRegionHeldCard(cardWidth, cardHeight, options.refWidth, options.refHeight,
                                       displayWidth, displayHeight);
    fitCard(card.pixels, cardWidth, cardHeight, 64, 176, 240);
    card.width = cardWidth;
    card.height = cardHeight;
    card.generation = generation;
  }
  transport->pushBgraFrame(card.pixels.data(), cardWidth, cardHeight, cardWidth * 4, 0);
  storePreviewFrame(card.pixels.data(), cardWidth, cardHeight, cardWidth * 4);
}

// The first matching condition wins: a private stream on a detached session reports "private". The
// capture's own state counts only when none of the three flags is set.
std::string SourceSession::contentStateName() const {
  if (isPrivate.load()) return "private";
  if (sessionDetached.load()) return "sessionDetached";
  if (regionHeld.load()) return "regionHeld";
  switch (captureState_.load()) {
    case ContentState::Minimized:
      return "minimized";
    case ContentState::NotResponding:
      return "notResponding";
    case ContentState::Stalled:
      return "stalled";
    default:
      return "live";
  }
}

// Call after changing any flag that contentStateName() reads. Repeated calls with an unchanged
// name do nothing, so the start time stays that of the first report.
void SourceSession::updateContentState() {
  const std::string name = contentStateName();
  std::int64_t since = 0;
  {
    std::lock_guard<std::mutex> lock(contentMutex_);
    if (name == lastContentState_) return;
    lastContentState_ = name;
    since = systemNowMs();
    contentSince = since;
  }
  // Both calls come after the lock is released, so a listener that triggers another state update
  // does not deadlock.
  if (transport) transport->setStreamStatus(name, since);
  if (onStateChanged) onStateChanged();
}

// Compares the display's present size with the size the region was chosen at and raises or lowers
// regionHeld. A changed resolution would make the crop show a different part of the screen.
void SourceSession::checkRegionHold() {
  if (options.kind != kSourceDisplay || options.region.w <= 0 || options.region.h <= 0 ||
      options.refWidth <= 0 || options.refHeight <= 0) {
    // The rule applies only to a display with a region and a reference size. Anything else is
    // released, and the sizes are cleared so heldRegion() reports zeros.
    regionHeld = false;
    std::lock_guard<std::mutex> lock(holdMutex_);
    holdKnown_ = false;
    displayWidth_ = 0;
    displayHeight_ = 0;
    return;
  }
  int width = 0;
  int height = 0;
  // If the index is not in the list, width and height stay 0 and the display counts as unreadable.
  for (const DisplayInfo& display : currentDisplays()) {
    if (display.index == options.displayIndex) {
      width = display.width;
      height = display.height;
      break;
    }
  }
  const bool readable = width > 0 && height > 0;
  // An unreadable display is held too. A region set at 1920x1080 is held at 1280x720 and released
  // when the display returns to 1920x1080.
  const bool held = !readable || width != options.refWidth || height != options.refHeight;
  bool sizeChanged = false;
  {
    std::lock_guard<std::mutex> lock(holdMutex_);
    holdKnown_ = true;
    sizeChanged = width != displayWidth_ || height != displayHeight_;
    displayWidth_ = readable ? width : 0;
    displayHeight_ = readable ? height : 0;
  }
  const bool wasHeld = regionHeld.exchange(held);
  // Advances on a new hold and on a size change during one, for example 1280x720 to 1024x768, so
  // the card is redrawn with the new numbers.
  if (held && (!wasHeld || sizeChanged)) ++holdGeneration;
  // Logging, events and the preview reset below happen only when the hold begins or ends.
  if (held == wasHeld) return;
  // Two positive ints, the "x" and the terminator need at most 22 characters.
  char displayText[32];
  if (readable)
    std::snprintf(displayText, sizeof displayText, "%dx%d", width, height);
  else
    std::snprintf(displayText, sizeof displayText, "unreadable");
  if (held) {
    {
      // Drops the picture taken before the hold; the next stored preview is the card.
      std::lock_guard<std::mutex> lock(frameMutex_);
      previewFrame_.clear();
      previewWidth_ = 0;
      previewHeight_ = 0;
    }
    std::fprintf(stderr,
                 "SourceSession[%s]: display region HELD - display %d is %s, region was set for "
                 "%dx%d\n",
                 streamId.c_str(), options.displayIndex, displayText, options.refWidth,
                 options.refHeight);
    emitEventNoFields("stream.region_held", "stream", "warn",
                      "display resolution changed or unreadable - region held pending update",
                      streamId, config.clientId);
  } else {
    std::fprintf(stderr, "SourceSession[%s]: display region released - display %d back at %s\n",
                 streamId.c_str(), options.displayIndex, displayText);
    emitInfoEvent("stream.region_released", "stream",
                  "display back at the region's resolution - capture resumed", streamId,
                  config.clientId);
  }
}

// Despite the name, this also fills in the sizes when the region is not held, as long as the rule
// applies. The display size is 0x0 when it could not be read.
void SourceSession::heldRegion(int& refWidth, int& refHeight, int& displayWidth,
                               int& displayHeight) {
  std::lock_guard<std::mutex> lock(holdMutex_);
  if (holdKnown_) {
    refWidth = options.refWidth;
    refHeight = options.refHeight;
    displayWidth = displayWidth_;
    displayHeight = displayHeight_;
  } else {
    refWidth = refHeight = displayWidth = displayHeight = 0;
  }
}

// The flag is raised before the preview is cleared; replacePreview() relies on that order. Turning
// privacy off leaves the preview empty until the next frame stores one.
void SourceSession::setPrivate(bool on) {
  isPrivate = on;
  if (transport) transport->setAudioPrivate(on);
  if (on) {
    std::lock_guard<std::mutex> lock(frameMutex_);
    previewFrame_.clear();
    previewWidth_ = 0;
    previewHeight_ = 0;
  }
  updateContentState();
}

// Answers and claims the slot in one step under the lock, so call it only when a preview will
// follow at once. A zero time means none was taken yet.
bool SourceSession::previewDue() {
  const std::int64_t now = steadyNowNs();
  std::lock_guard<std::mutex> lock(frameMutex_);
  if (lastPreviewAt_ == 0 || now - lastPreviewAt_ > kPreviewGapNs) {
    lastPreviewAt_ = now;
    return true;
  }
  return false;
}

// Takes finished pixels, so the scaling runs outside the lock and readers wait only for a move.
void SourceSession::replacePreview(std::vector<std::uint8_t> pixels, int width, int height) {
  std::lock_guard<std::mutex> lock(frameMutex_);
  // A frame that passed the gate just before privacy came on must not
  // become the preview: setPrivate emptied it under this lock after
  // raising the flag, so the flag is seen here.
  if (isPrivate.load()) return;
  previewFrame_ = std::move(pixels);
  previewWidth_ = width;
  previewHeight_ = height;
}

// Shrinks a BGRA frame by picking the nearest earlier pixel, without averaging: cheap, and good
// enough for a small preview.
void SourceSession::storePreviewFrame(const std::uint8_t* bgra, int width, int height,
                                      int stride) {
  if (!bgra || width <= 0 || height <= 0 || !previewDue()) return;
  int outWidth = 0;
  int outHeight = 0;
  previewSize(width, height, outWidth, outHeight);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(outWidth) * outHeight * 4);
  for (int i = 0; i < outHeight; ++i) {
    // At 1080 rows scaled to 144, output row 1 reads source row 1080 * 1 / 144 = 7. The 64-bit
    // product avoids overflow, and the index stays below height because i is below outHeight.
    const std::uint8_t* row =
        bgra + static_cast<std::size_t>(static_cast<std::int64_t>(height) * i / outHeight) * stride;
    std::uint8_t* dst = out.data() + static_cast<std::size_t>(i) * outWidth * 4;
    for (int j = 0; j < outWidth; ++j) {
      // Evaluated left to right, so the division rounds to a whole pixel before the step of 4
      // bytes: 1920 to 256 at j = 1 gives pixel 7, byte 28.
      const std::uint8_t* px = row + static_cast<std::int64_t>(width) * j / outWidth * 4;
      dst[j * 4] = px[0];
      dst[j * 4 + 1] = px[1];
      dst[j * 4 + 2] = px[2];
      // Source alpha is ignored, so the preview is fully opaque.
      dst[j * 4 + 3] = 255;
    }
  }
  replacePreview(std::move(out), outWidth, outHeight);
}

// Scales and converts to BGRA in one pass, touching only the sampled pixels. The caller must have
// asked previewDue() first.
void SourceSession::storePreviewNv12(const std::uint8_t* y, int yStride, const std::uint8_t* uv,
                                     int uvStride, int width, int height) {
  if (!y || !uv || width <= 0 || height <= 0) return;
  int outWidth = 0;
  int outHeight = 0;
  previewSize(width, height, outWidth, outHeight);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(outWidth) * outHeight * 4);
  for (int i = 0; i < outHeight; ++i) {
    const int sy = static_cast<int>(static_cast<std::int64_t>(height) * i / outHeight);
    const std::uint8_t* yRow = y + static_cast<std::size_t>(sy) * yStride;
    // One chroma row serves two luma rows, so luma row 7 uses chroma row 3.
    const std::uint8_t* uvRow = uv + static_cast<std::size_t>(sy / 2) * uvStride;
    std::uint8_t* dst = out.data() + static_cast<std::size_t>(i) * outWidth * 4;
    for (int j = 0; j < outWidth; ++j) {
      const int sx = static_cast<int>(static_cast<std::int64_t>(width) * j / outWidth);
      const int Y = yRow[sx];
      // U and V alternate, one pair for two pixels: sx = 7 reads U at byte 6 and V at byte 7.
      const int U = uvRow[(sx / 2) * 2];
      const int V = uvRow[(sx / 2) * 2 + 1];
      // Limited-range BT.601 in 8-bit fixed point, with the offsets and rounding folded into one
      // constant: 298 * 16 + 516 * 128 - 128 = 70688. Black (Y 16, U 128) gives 128 >> 8 = 0, and
      // white (Y 235) gives 65390 >> 8 = 255.
      dst[j * 4] = clampByte((298 * Y + 516 * U - 70688) >> 8);
      dst[j * 4 + 1] = clampByte((298 * Y - 208 * V - 100 * U + 34784) >> 8);
      dst[j * 4 + 2] = clampByte((298 * Y + 409 * V - 56992) >> 8);
      dst[j * 4 + 3] = 255;
    }
  }
  replacePreview(std::move(out), outWidth, outHeight);
}

// Prefers the stored preview, which may be a card, and asks the capture only when there is none,
// as with encoded units.
bool SourceSession::copyLatestFrame(std::vector<std::uint8_t>& pixels, int& width, int& height) {
  std::lock_guard<std::mutex> lock(frameMutex_);
  if (!previewFrame_.empty()) {
    pixels = previewFrame_;
    width = previewWidth_;
    height = previewHeight_;
    return true;
  }
  // Privacy empties the preview, so without this test the request would fall through to the
  // capture and return the real picture.
  if (isPrivate.load()) return false;
  return capture ? capture->copyLatestFrame(pixels, width, height) : false;
}

// Names the source by kind and identifier, for example "hwnd:0xff" for window 255. A video file is
// a synthetic source here, so its path is not part of the id.
std::string SourceSession::sourceId() const {
  char text[64];
  switch (options.kind) {
    case kSourceWindow:
      std::snprintf(text, sizeof text, "hwnd:0x%llx",
                    static_cast<unsigned long long>(options.hwnd));
      return text;
    case kSourceDevice:
      return options.deviceId;
    case kSourceSynthetic:
      return "synthetic:" + std::to_string(options.syntheticIndex);
    default:
      return "display:" + std::to_string(options.displayIndex);
  }
}

}  // namespace halvit
