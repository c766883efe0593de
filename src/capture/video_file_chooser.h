#pragma once
// Asking the user for a video file to share.
#include <string>

namespace halvit {

// What the dialog says, in the language of the page that asked. The page's
// words are data: each is cut to a line of at most 120 characters without
// control characters, and an empty one falls back to English.
struct VideoFileChooserTexts {
  std::string title;
  std::string videoFiles;
  std::string allFiles;
};

// The chosen file's full path; empty when the user cancels (silently) or the
// dialog cannot be shown (logged).
std::string chooseVideoFile(const VideoFileChooserTexts& texts = {});

}  // namespace halvit
