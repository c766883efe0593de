#pragma once
// Asking the user for a video file to share.
#include <string>

namespace halvit {

// The chosen file's full path; empty when the user cancels (silently) or the
// dialog cannot be shown (logged).
std::string chooseVideoFile();

}  // namespace halvit
