// Starting, stopping and adjusting sources on the user's request.
#include "app/app_controller.h"
#include "app/developer_sources.h"
#include "app/video_file_source.h"
#include "capture/capture_factory.h"
#include "diagnostics/page_text.h"
#include "stream/source_session.h"

namespace halvit {

// Launches run one after another on the calling thread: count 3 gives n = 0, 1, 2, and zero or
// less starts nothing.
void AppController::startSyntheticSources(int count, int width, int height, int fps,
                                          const std::string& codec, const std::string& audio) {
  for (int n = 0; n < count; ++n) {
    // Asked before each launch, since a shutdown may begin while the previous one runs; sources
    // already launched are not undone here.
    if (shuttingDown_.load()) return;
    // The empty replace id makes launchSource add a new stream instead of taking over one.
    launchSource(syntheticPatternOptions(n, width, height, fps, codec, audio), {});
  }
}

void AppController::startFileSources(const std::string& path, int count, const std::string& codec) {
  // One probe serves all copies, so a failed probe is reported once and launches nothing.
  const VideoFileProbe probe = probeVideoFileForWall(path);
  if (!probe.ok) {
    logToUi("error", fillPageText("Cannot stream '{file}': {error}",
                                  {{"file", probe.fileName}, {"error", probe.error}}));
    return;
  }
  for (int n = 0; n < count; ++n) {
    if (shuttingDown_.load()) return;
    launchSource(videoFileSourceOptions(probe, n, count, codec), {});
  }
}

// Runs with sessionsMutex held (withSource).
void AppController::focusWindowSource(SourceSession& session) {
  // A handle of 0 names no window, so such a source takes the ignored branch too.
  if (session.options.kind == kSourceWindow && session.options.hwnd != 0) {
    bringWindowToFront(session.options.hwnd);
    logToUi("info", fillPageText("focus window source {id}", {{"id", session.streamId}}));
  } else {
    logToUi("info", fillPageText("focusSource ignored (not a window source): {id}",
                                 {{"id", session.streamId}}));
  }
}

// Runs with sessionsMutex held (withSource).
void AppController::addAudioInputToSession(SourceSession& session, int kind,
                                           const std::string& deviceId, const std::string& label,
                                           const std::string& kindText) {
  // A negative result is the failure; 0 already counts as added. kindText only words the log line.
  if (session.addAudioInput(kind, deviceId, label) < 0)
    logToUi("error", fillPageText("could not add audio input {kind}", {{"kind", kindText}}));
  else
    logToUi("info", fillPageText("added audio input {kind}", {{"kind", kindText}}));
}

}  // namespace halvit
