#pragma once
// The desktop's file-open dialog (GtkFileChooserNative, which uses the
// desktop portal where one runs). Tests script the answer instead of
// showing anything.
//
// Threads: any thread may ask. When another thread runs the GLib default
// main context (the UI), the dialog is shown there and the caller waits;
// otherwise it is shown modally on the calling thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace halvit::os {

struct FileDialogFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.mp4"
};

struct FileDialogRequest {
  std::string title;
  std::vector<FileDialogFilter> filters;
  int selectedFilter = 0;  // index into filters
  // Only existing local files can be chosen.
  bool localExistingFile = true;
  // The X11 window the dialog belongs to (kept above it), when it is one of
  // this process's own; 0 for none.
  std::uint64_t ownerWindow = 0;
};

enum class FileDialogOutcome { chosen, cancelled, failed };

struct FileDialogAnswer {
  FileDialogOutcome outcome = FileDialogOutcome::failed;
  std::string path;   // the chosen file's full path
  std::string error;  // why it failed
};

FileDialogAnswer showOpenFileDialog(const FileDialogRequest& request);

// While set, showOpenFileDialog returns what the script answers and shows
// nothing; an empty script restores the real dialog.
using FileDialogScript = std::function<FileDialogAnswer(const FileDialogRequest&)>;
void setFileDialogScriptForTesting(FileDialogScript script);

}  // namespace halvit::os
