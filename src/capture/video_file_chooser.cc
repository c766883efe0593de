#include "capture/video_file_chooser.h"

#include "diagnostics/log.h"
#include "os/com_apartment.h"
#include "os/environment.h"
#include "os/file_dialog.h"
#include "os/x11_display.h"

namespace halvit {

std::string chooseVideoFile() {
  const os::HRESULT com = os::comInitialize(os::Apartment::singleThreaded);
  os::FileDialogRequest request;
  request.title = "Choose a video file";
  request.filters = {
      {"Video files",
       {"*.mp4", "*.m4v", "*.mov", "*.mkv", "*.webm", "*.avi", "*.wmv", "*.asf", "*.ts", "*.m2ts",
        "*.mts", "*.mpg", "*.mpeg", "*.3gp", "*.3g2"}},
      {"All files", {"*"}},
  };
  request.selectedFilter = 0;
  request.localExistingFile = true;
  // Owned by the foreground window when it is one of ours.
  const os::X11WindowId active = os::x11ActiveWindow();
  if (active != 0 && os::x11WindowProcessId(active) == os::processId()) request.ownerWindow = active;
  const os::FileDialogAnswer answer = os::showOpenFileDialog(request);
  if (os::succeeded(com)) os::comUninitialize();
  switch (answer.outcome) {
    case os::FileDialogOutcome::chosen:
      return answer.path;
    case os::FileDialogOutcome::cancelled:
      return "";
    case os::FileDialogOutcome::failed:
      break;
  }
  logLine("warn", "video file dialog failed to show");
  return "";
}

}  // namespace halvit
