/*
 * Shows an open-file dialog for videos and returns the chosen path, or empty text when there is
 * none. Caller-supplied captions go through dialogText, which strips what does not belong in a
 * caption and falls back to English. COM is initialised around the dialog and released before the
 * answer is examined.
 */
#include "capture/video_file_chooser.h"

#include "diagnostics/log.h"
#include "os/com_apartment.h"
#include "os/environment.h"
#include "os/file_dialog.h"
#include "os/utf.h"
#include "os/x11_display.h"

namespace halvit {
namespace {

constexpr std::size_t kMostDialogTextChars = 120;

std::string dialogText(const std::string& given, const char* english) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < given.size() && chars < kMostDialogTextChars;) {
    const std::size_t from = at;
    const char32_t c = os::decodeUtf8(given, at);
    // Drops control characters and the Unicode line and paragraph separators, so a caption stays
    // on one line: "A", tab, "B" becomes "AB".
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029) continue;
    // A real U+FFFD in the text decodes to the same value as a broken sequence; comparing the
    // source bytes tells them apart.
    if (c == 0xfffd && given.compare(from, 3, "\xef\xbf\xbd") != 0) continue;  // a broken sequence
    out.append(given, from, at - from);
    // Counts kept characters, not bytes, so the limit never splits a multi-byte character.
    ++chars;
  }
  const bool blank = out.find_first_not_of(' ') == std::string::npos;
  return blank ? english : out;
}

}  // namespace

std::string chooseVideoFile(const VideoFileChooserTexts& texts) {
  const os::HRESULT com = os::comInitialize(os::Apartment::singleThreaded);
  os::FileDialogRequest request;
  request.title = dialogText(texts.title, "Choose a video file");
  request.filters = {
      {dialogText(texts.videoFiles, "Video files"),
       {"*.mp4", "*.m4v", "*.mov", "*.mkv", "*.webm", "*.avi", "*.wmv", "*.asf", "*.ts", "*.m2ts",
        "*.mts", "*.mpg", "*.mpeg", "*.3gp", "*.3g2"}},
      {dialogText(texts.allFiles, "All files"), {"*"}},
  };
  request.selectedFilter = 0;
  request.localExistingFile = true;
  // Owned by the foreground window when it is one of ours.
  const os::X11WindowId active = os::x11ActiveWindow();
  // A foreground window of another process is not used; the dialog then has no owner.
  if (active != 0 && os::x11WindowProcessId(active) == os::processId()) request.ownerWindow = active;
  const os::FileDialogAnswer answer = os::showOpenFileDialog(request);
  // Only a successful initialisation may be balanced by an uninitialise.
  if (os::succeeded(com)) os::comUninitialize();
  // Cancelling and failing look the same to the caller; only a failure is logged.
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
