#pragma once
// One streamed source: a capture, an audio mixer (48 kHz stereo) and a
// WebRTC transport, wired so that every captured frame passes the frame gate
// (privacy, no desktop, region held) on its way to the transport. The
// session reports the source's content state to the wall and to its owner
// and keeps a small preview picture for the UI.
//
// Threads: the constructor, start, stop, switchSource and the destructor run
// on the owner's thread, never two at once. Frame callbacks, the gate and the
// preview stores run on the capture's delivery thread. The owner callbacks
// run on the capture's, the signaling reader's, the WebRTC signaling and the
// statistics threads: they must not stop or destroy the session themselves.
// frameMutex, holdMutex and contentMutex are never held together.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/audio_mixer.h"
#include "capture/capture.h"
#include "capture/display_enumeration.h"
#include "stream/source_options.h"
#include "stream/webrtc_transport.h"

namespace halvit {

class SourceSession {
 public:
  SourceSession(std::string streamId, TransportConfig config, SourceOptions options);
  ~SourceSession();
  SourceSession(const SourceSession&) = delete;
  SourceSession& operator=(const SourceSession&) = delete;
  SourceSession(SourceSession&&) = delete;
  SourceSession& operator=(SourceSession&&) = delete;

  // Capture, transport, mixer and audio inputs, then the transport, then the
  // capture. False (and stopped) on any failure.
  bool start();
  // From any thread: a start() under way (or to come) gives up connecting
  // to the wall and returns false. stop() still follows.
  void abortStart();
  // Idempotent.
  void stop();
  // Points the running stream at another display, window or device.
  bool switchSource(SourceOptions next);
  // 0 system mix, 1 capture device, 2 the captured window's process; the
  // mixer's input id or -1.
  int addAudioInput(int kind, const std::string& deviceId, const std::string& label);

  int capturedFps() const;
  int encodeFps() const;
  int sendKbps() const;
  bool isConnected() const;
  // 0 without a capture or transport (and before the first encoded frame).
  int captureWidth() const;
  int captureHeight() const;
  int encodeWidth() const;
  int encodeHeight() const;
  // The caps last set on the transport; 0 when none or without transport.
  int maxBitrateKbps() const;
  int maxFps() const;
  // The link policy's frame-rate limit; 0 when none or without transport.
  int linkFps() const;
  bool hasRegion() const { return options.region.w > 0 && options.region.h > 0; }
  // Empty without a mixer.
  std::vector<AudioMixerInputInfo> audioInputs() const;
  // Empty texts, no hardware and as requested without a transport.
  EncoderSelection::Snapshot encoderSelection() const;

  // Content state, privacy and the region hold.
  void setPrivate(bool on);
  std::string contentStateName() const;
  void updateContentState();
  void checkRegionHold();
  void heldRegion(int& refWidth, int& refHeight, int& displayWidth, int& displayHeight);
  bool copyLatestFrame(std::vector<std::uint8_t>& pixels, int& width, int& height);
  std::string sourceId() const;

  const std::string streamId;
  TransportConfig config;
  SourceOptions options;

  // Set by the owner before start.
  std::function<void()> onStopStream;
  std::function<void()> onSourceLost;
  std::function<void(const std::string& reason)> onAuthError;
  std::function<void(const std::string& reason, const std::string& message)> onProtocolError;
  std::function<void()> onStateChanged;
  std::function<void(int kbps)> onLinkFallback;
  // Set by the owner before start when it never adds an audio input to the
  // running session: one started without sound then offers no audio track
  // (else the track stays, for inputs added later, and carries silence).
  bool audioInputsFixed = false;

  std::atomic<bool> onCanvas{false};

  std::unique_ptr<ICapture> capture;
  std::unique_ptr<AudioMixer> mixer;
  std::unique_ptr<WebRtcTransport> transport;

  std::atomic<bool> isPrivate{false};
  std::atomic<bool> regionHeld{false};
  std::atomic<int> holdGeneration{0};
  std::atomic<std::int64_t> contentSince{0};
  std::atomic<bool> sessionDetached{false};

  // Test seams, process-wide; empty restores the real ones. The capture
  // factory replaces the choice by kind; the display list replaces
  // listDisplays; the frame hook runs after a frame went to the transport
  // and before it is offered to the preview.
  using CaptureFactory = std::function<std::unique_ptr<ICapture>(const SourceOptions&)>;
  static void setCaptureFactoryForTest(CaptureFactory factory);
  static void setDisplayListForTest(std::function<std::vector<DisplayInfo>()> list);
  void setFrameHookForTest(std::function<void()> hook) { frameHook_ = std::move(hook); }
  // Transport timings for the next start (tests shorten them).
  void setTransportTimingsForTest(const TransportTimings& timings) {
    timings_ = std::make_unique<TransportTimings>(timings);
  }

 private:
  struct Card {
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
    int generation = -1;
  };

  bool makeCapture();
  void wireCaptureToTransport();
  void installFrameCallbacks();
  std::string passthroughCodec() const;

  bool gateFrame(int width, int height);
  void pushPrivateCard(int width, int height);
  void pushNoDesktopCard(int width, int height);
  void pushRegionHeldCard(int width, int height);
  bool previewDue();
  void storePreviewFrame(const std::uint8_t* bgra, int width, int height, int stride);
  void storePreviewNv12(const std::uint8_t* y, int yStride, const std::uint8_t* uv, int uvStride,
                        int width, int height);
  void replacePreview(std::vector<std::uint8_t> pixels, int width, int height);
  void afterPush();

  std::mutex frameMutex_;
  std::vector<std::uint8_t> previewFrame_;  // frameMutex_
  int previewWidth_ = 0;                    // frameMutex_
  int previewHeight_ = 0;                   // frameMutex_
  std::int64_t lastPreviewAt_ = 0;          // frameMutex_, steady ns

  Card privateCard_;  // capture delivery thread only
  Card regionCard_;
  Card noDesktopCard_;

  std::mutex holdMutex_;
  bool holdKnown_ = false;  // holdMutex_
  int displayWidth_ = 0;    // holdMutex_
  int displayHeight_ = 0;   // holdMutex_

  std::atomic<ContentState> captureState_{ContentState::Live};
  mutable std::mutex contentMutex_;
  std::string lastContentState_;  // contentMutex_

  bool holdsPerfMode_ = false;
  // Guards `transport` being replaced on the owner's thread against
  // abortStart() reading it on another.
  std::mutex abortMutex_;
  bool startAborted_ = false;  // guarded by abortMutex_
  std::function<void()> frameHook_;
  std::unique_ptr<TransportTimings> timings_;
};

}  // namespace halvit
