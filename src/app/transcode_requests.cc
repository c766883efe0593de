// Re-encoding a file the wall cannot take as it is into one it can, one at a
// time, with its progress and outcome as "videoTranscode" events.
#include <filesystem>
#include <system_error>

#include "app/app_controller.h"
#include "app/ui_event.h"
#include "app/video_file_info.h"
#include "diagnostics/app_data.h"
#include "diagnostics/page_text.h"

namespace halvit {

using json = nlohmann::json;

void AppController::runTranscode(const std::string& path, const std::string& codec) {
  // Called from inside the transcoder as well: only builds and sends.
  const auto publish = [this, &path](json event) {
    const UiSender send = sender();
    if (!send) return;
    event["event"] = "videoTranscode";
    event["path"] = path;
    sendEvent(send, event);
  };
  publish({{"state", "running"}, {"progress", 0.0}});
  const TranscodeProgress progress = [&publish](double fraction) {
    publish({{"state", "running"}, {"progress", fraction}});
  };

  std::string output = transcodeOutputPath(path, codec);
  TranscodeResult result =
      services_.transcodeVideoFile(path, output, codec, progress, transcodeCancel_);
  const std::string appData =
      !result.ok && !result.canceled && result.outputNotWritable ? appDataDir() : std::string();
  if (!appData.empty()) {
    // A read-only medium or folder: one more try in our own folder.
    const std::string folder = appData + "/videos";
    std::error_code ignored;  // a failure shows in the transcode's own error
    std::filesystem::create_directories(folder, ignored);
    output = folder + "/" + output.substr(output.find_last_of("/\\") + 1);
    logToUi("info", fillPageText("Re-encode: the file's folder is read-only - writing to {path}",
                                 {{"path", output}}));
    result = services_.transcodeVideoFile(path, output, codec, progress, transcodeCancel_);
  }

  if (result.canceled) {
    publish({{"state", "canceled"}});
  } else if (result.ok) {
    // The new file meets the same wall check as any other.
    const VideoFileProbe info = probeVideoFileForWall(output);
    publish({{"state", "done"},
             {"output", output},
             {"notes", result.notes},
             {"info", videoFileProbeToJson(info)}});
  } else {
    logToUi("error", fillPageText("Re-encode failed: {error}", {{"error", result.error}}));
    publish({{"state", "error"}, {"error", result.error}, {"notes", result.notes}});
  }
}

}  // namespace halvit
