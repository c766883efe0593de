/*
 * Shows a GTK file chooser and turns its result into an answer, on whichever thread may run the
 * default main context. showOpenFileDialog first looks for a test script, then tries to acquire
 * that context: if it can, it calls runDialog itself, otherwise it passes an Invocation to the
 * owning thread and waits until that is marked finished.
 */
#include "os/file_dialog.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

namespace halvit::os {
namespace {

std::mutex& scriptMutex() {
  static std::mutex m;
  return m;
}
FileDialogScript& scriptSlot() {
  static FileDialogScript script;
  return script;
}

// The toplevel of this process whose X11 window is `id`; null for none.
GtkWindow* ownToplevel(std::uint64_t id) {
  if (id == 0) return nullptr;
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item && !found; item = item->next) {
    // A toplevel that is not realized yet has no GdkWindow, and so no X11 id to compare.
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(item->data));
    if (window && GDK_IS_X11_WINDOW(window) && GDK_WINDOW_XID(window) == id)
      found = GTK_WINDOW(item->data);
  }
  g_list_free(toplevels);
  return found;
}

// Runs on the thread that owns the default main context.
FileDialogAnswer runDialog(const FileDialogRequest& request) {
  // The outcome starts as failed, so the paths that only fill in error report a failure.
  FileDialogAnswer answer;
  if (!gtk_init_check(nullptr, nullptr)) {
    answer.error = "no display for the file dialog";
    return answer;
  }
  // Kept above the program's window instead of opening behind it.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.c_str(), ownToplevel(request.ownerWindow),
                                  GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, request.localExistingFile);
  std::vector<GtkFileFilter*> filters;
  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    filters.push_back(filter);
  }
  // An index outside the list leaves the chooser's own choice of filter.
  if (request.selectedFilter >= 0 && request.selectedFilter < static_cast<int>(filters.size()))
    gtk_file_chooser_set_filter(chooser, filters[static_cast<std::size_t>(request.selectedFilter)]);
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(chooser);
    if (path) {
      answer.outcome = FileDialogOutcome::chosen;
      answer.path = path;
      g_free(path);
    } else {
      answer.error = "the chosen item is not a local file";
    }
  } else {
    answer.outcome = FileDialogOutcome::cancelled;
  }
  g_object_unref(dialog);
  return answer;
}

// One call handed to another thread. request points at the caller's object, which stays valid
// because the caller blocks; finished and answer are written under mutex.
struct Invocation {
  const FileDialogRequest* request = nullptr;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  FileDialogAnswer answer;
};

gboolean invokeOnOwner(gpointer data) {
  auto* call = static_cast<Invocation*>(data);
  FileDialogAnswer answer = runDialog(*call->request);
  {
    std::lock_guard<std::mutex> lock(call->mutex);
    call->answer = std::move(answer);
    call->finished = true;
  }
  call->done.notify_all();
  return G_SOURCE_REMOVE;
}

}  // namespace

FileDialogAnswer showOpenFileDialog(const FileDialogRequest& request) {
  FileDialogScript script;
  {
    // Copied under the lock but run outside it, so a script may itself call
    // setFileDialogScriptForTesting without deadlock.
    std::lock_guard<std::mutex> lock(scriptMutex());
    script = scriptSlot();
  }
  if (script) return script(request);

  GMainContext* context = g_main_context_default();
  // Also succeeds when this thread already owns the context, as in a callback of the UI loop; the
  // release below balances it.
  if (g_main_context_acquire(context)) {
    // Nobody else runs the UI loop: show it here, modally.
    FileDialogAnswer answer = runDialog(request);
    g_main_context_release(context);
    return answer;
  }
  Invocation call;
  call.request = &request;
  g_main_context_invoke(context, &invokeOnOwner, &call);
  // Locked only after the invoke: if the owner has let go of the context meanwhile, GLib may run
  // invokeOnOwner right here, and it takes the same mutex. finished is then already true and the
  // wait returns at once.
  std::unique_lock<std::mutex> lock(call.mutex);
  call.done.wait(lock, [&] { return call.finished; });
  return std::move(call.answer);
}

void setFileDialogScriptForTesting(FileDialogScript script) {
  std::lock_guard<std::mutex> lock(scriptMutex());
  scriptSlot() = std::move(script);
}

}  // namespace halvit::os
