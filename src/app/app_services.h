#pragma once
// What the controller asks of the machine, as replaceable functions: the
// capture and encoder enumerations behind its list events, the video file
// dialog, probe and re-encode, and the making of source sessions. The
// defaults are the real ones; tests pass their own.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/device_enumeration.h"
#include "capture/display_enumeration.h"
#include "capture/video_file_chooser.h"
#include "encode/video_encoder_factory.h"
#include "diagnostics/memory_snapshot.h"
#include "diagnostics/system_load_monitor.h"
#include "media/transcode_records.h"
#include "media/video_file_probe.h"
#include "stream/source_options.h"

namespace halvit {

class SourceSession;

struct AppServices {
  std::function<std::vector<DisplayInfo>()> listDisplays;
  std::function<std::vector<WindowInfo>()> listWindows;
  std::function<std::vector<CaptureDeviceInfo>()> listCaptureDevices;
  std::function<std::vector<AudioEndpointInfo>()> listMicrophones;
  // Upper-case names ("H264") of the codecs this machine encodes live.
  std::function<std::vector<std::string>()> listEncodableCodecs;
  std::function<std::vector<EncoderInventoryEntry>()> listVideoEncoders;
  // The file dialog (empty when cancelled) and the file probe.
  std::function<std::string(const VideoFileChooserTexts& texts)> chooseVideoFile;
  std::function<VideoFileProbe(const std::string& path)> probeVideoFile;
  // Re-encodes `input` into an MP4 file at `output` ("av1" or "h264");
  // blocks until done, reports progress on its own threads, polls `cancel`.
  std::function<TranscodeResult(const std::string& input, const std::string& output,
                                const std::string& codec, const TranscodeProgress& progress,
                                const std::atomic<bool>& cancel)>
      transcodeVideoFile;
  // Builds a session that does not run yet.
  std::function<std::unique_ptr<SourceSession>(std::string streamId, TransportConfig config,
                                               SourceOptions options)>
      makeSession;

  // ---- previews and the system monitor (previews.cc, system_monitor.cc) ----
  // Opens a capture device for its preview; not started.
  std::function<std::unique_ptr<ICapture>(const std::string& path, const DeviceMode& mode,
                                          int fps)>
      createDeviceCapture;
  // The machine's memory figures and its load counters, read by the monitor.
  std::function<MemorySnapshot()> readMemorySnapshot;
  std::function<std::unique_ptr<ISystemLoadMonitor>()> makeSystemLoadMonitor;
  // Time between two samples of the monitor (tests shorten it).
  std::chrono::milliseconds systemMonitorPeriod{2000};
  // Time between two statistics passes (each sends "state") while streams
  // run; zero turns them off, for tests that count "state" events.
  std::chrono::milliseconds statisticsPeriod{1000};
  // ---- end of previews and the system monitor ----
};

// The real enumerations and sessions.
AppServices defaultAppServices();
// `services` with every empty member filled from the defaults.
AppServices completeAppServices(AppServices services);

}  // namespace halvit
