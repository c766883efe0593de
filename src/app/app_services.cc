/*
 * Builds the table of callable services through which the application reaches capture, media,
 * streaming and system monitoring code. One function fills a fresh table with lambdas that forward
 * to the real implementations; the other takes a partly filled table and supplies those same
 * defaults wherever a slot is empty. A caller can therefore replace a single service, say with a
 * fake, and keep the real ones for the rest.
 */
#include "app/app_services.h"

#include <utility>

#include "capture/capture_factory.h"
#include "capture/video_file_chooser.h"
#include "media/probe_video_file.h"
#include "media/transcoder.h"
#include "stream/source_session.h"
#include "stream/webrtc_transport.h"

namespace halvit {

AppServices defaultAppServices() {
  AppServices s;
  s.listDisplays = [] { return halvit::listDisplays(); };
  s.listWindows = [] { return halvit::listWindows(); };
  s.listCaptureDevices = [] { return halvit::listCaptureDevices(); };
  s.listMicrophones = [] { return halvit::listMicrophones(); };
  s.listEncodableCodecs = [] { return halvit::listEncodableCodecs(); };
  s.listVideoEncoders = [] { return halvit::listVideoEncoders(); };
  s.chooseVideoFile = [](const VideoFileChooserTexts& texts) { return halvit::chooseVideoFile(texts); };
  s.probeVideoFile = [](const std::string& path) { return halvit::probeVideoFile(path); };
  // The slot takes progress and cancel by reference but the function wants pointers, so neither
  // pointer is ever null here, even when the progress callback itself is empty.
  s.transcodeVideoFile = [](const std::string& input, const std::string& output,
                           const std::string& codec, const TranscodeProgress& progress,
                           const std::atomic<bool>& cancel) {
    return halvit::transcodeVideoFile(input, output, codec, &progress, &cancel);
  };
  // Arguments arrive by value and are moved on, so the session is built from this call's own
  // copies.
  s.makeSession = [](std::string streamId, TransportConfig config, SourceOptions options) {
    return std::make_unique<SourceSession>(std::move(streamId), std::move(config),
                                           std::move(options));
  };
  s.createDeviceCapture = [](const std::string& path, const DeviceMode& mode, int fps) {
    return halvit::createDeviceCapture(path, mode, fps);
  };
  s.readMemorySnapshot = [] { return halvit::readMemorySnapshot(); };
  s.makeSystemLoadMonitor = [] { return halvit::makeSystemLoadMonitor(); };
  return s;
}

// A slot added to AppServices needs a line both here and in defaultAppServices(), or callers that
// omit it get it back empty.
AppServices completeAppServices(AppServices services) {
  AppServices d = defaultAppServices();
  if (!services.listDisplays) services.listDisplays = std::move(d.listDisplays);
  if (!services.listWindows) services.listWindows = std::move(d.listWindows);
  if (!services.listCaptureDevices) services.listCaptureDevices = std::move(d.listCaptureDevices);
  if (!services.listMicrophones) services.listMicrophones = std::move(d.listMicrophones);
  if (!services.listEncodableCodecs) services.listEncodableCodecs = std::move(d.listEncodableCodecs);
  if (!services.listVideoEncoders) services.listVideoEncoders = std::move(d.listVideoEncoders);
  if (!services.chooseVideoFile) services.chooseVideoFile = std::move(d.chooseVideoFile);
  if (!services.probeVideoFile) services.probeVideoFile = std::move(d.probeVideoFile);
  if (!services.transcodeVideoFile)
    services.transcodeVideoFile = std::move(d.transcodeVideoFile);
  if (!services.makeSession) services.makeSession = std::move(d.makeSession);
  if (!services.createDeviceCapture) services.createDeviceCapture = std::move(d.createDeviceCapture);
  if (!services.readMemorySnapshot) services.readMemorySnapshot = std::move(d.readMemorySnapshot);
  if (!services.makeSystemLoadMonitor)
    services.makeSystemLoadMonitor = std::move(d.makeSystemLoadMonitor);
  // A period has no empty state, so zero or negative counts as unset: 0 or -5 is replaced, 1 is
  // kept. The fallback is AppServices' own initial value, since defaultAppServices() never assigns
  // this field.
  if (services.systemMonitorPeriod.count() <= 0) services.systemMonitorPeriod = d.systemMonitorPeriod;
  return services;
}

}  // namespace halvit
