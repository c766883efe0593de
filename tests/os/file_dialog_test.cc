// The real file-open dialog on a display of its own (so no other test's
// screen is covered): cancelled with Escape, and a file typed into it.
//
// Synthetic keys can be lost on a busy machine, so each step is checked in
// the dialog itself before the next one, and repeated only while the dialog
// it was meant for is still the one showing.
#include "os/file_dialog.h"

#include "support/private_display.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace halvit::os {
namespace {

using namespace std::chrono_literals;

using halvit::testing::PrivateDisplay;

constexpr char kTitle[] = "Choose a clip";

std::string run(const std::string& command) { return halvit::testing::shellOutput(command); }

// The dialog's window id once it is shown, else empty.
// The shown dialog's window, other than `previous`: a closed dialog's window
// can outlive it for a moment, and keys sent to it would reach nothing.
std::string waitForDialog(const std::string& previous = "") {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    std::istringstream found(run("xdotool search --onlyvisible --name '^Choose a clip$' 2>/dev/null"));
    for (std::string window; std::getline(found, window);) {
      if (!window.empty() && window != previous) return window;
    }
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return "";
}

FileDialogRequest clipRequest() {
  FileDialogRequest request;
  request.title = kTitle;
  request.filters = {{"Video files", {"*.mp4"}}, {"All files", {"*"}}};
  return request;
}

// Runs `use` with the shown dialog's focused text field, on the thread whose
// loop runs the dialog. Nothing when no field has the focus or the dialog is
// gone.
std::optional<std::string> withFocusedField(std::function<std::string(GtkEntry*)> use) {
  using Result = std::optional<std::string>;
  using Task = std::packaged_task<Result()>;
  auto task = std::make_shared<Task>([use]() -> Result {
    Result result;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      GtkWindow* window = GTK_WINDOW(w->data);
      const char* title = gtk_window_get_title(window);
      if (!title || std::string(title) != kTitle || !gtk_widget_get_visible(GTK_WIDGET(window))) continue;
      GtkWidget* focus = gtk_window_get_focus(window);
      if (focus && GTK_IS_ENTRY(focus)) result = use(GTK_ENTRY(focus));
    }
    g_list_free(windows);
    return result;
  });
  auto answer = task->get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (**static_cast<std::shared_ptr<Task>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Task>(task), [](gpointer data) { delete static_cast<std::shared_ptr<Task>*>(data); });
  if (answer.wait_for(5s) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

std::optional<std::string> focusedFieldText() {
  return withFocusedField([](GtkEntry* entry) { return std::string(gtk_entry_get_text(entry)); });
}

// Waits up to `limit` for the field to read `text`.
bool fieldReads(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (focusedFieldText() == text) return true;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST(FileDialog, RealDialogCancelsAndChooses) {
  if (run("command -v xdotool").empty() || run("command -v Xvfb").empty())
    GTEST_SKIP() << "xdotool or Xvfb missing";
  PrivateDisplay display;
  ASSERT_TRUE(display.ok());

  // GTK is driven from one thread, as the program does. That thread owns the
  // main context throughout, so the checks above always run on it; the
  // second dialog waits until the first is known to be closed, so a repeated
  // key can never reach it.
  std::promise<FileDialogAnswer> first, second;
  std::promise<void> openSecond;
  auto cancelled = first.get_future();
  auto chosen = second.get_future();
  std::thread ui([&, next = openSecond.get_future()] {
    g_main_context_acquire(g_main_context_default());
    first.set_value(showOpenFileDialog(clipRequest()));
    next.wait();
    second.set_value(showOpenFileDialog(clipRequest()));
    g_main_context_release(g_main_context_default());
  });
  std::string window = waitForDialog();
  if (window.empty()) {
    ui.detach();
    FAIL() << "no dialog shown";
  }
  for (int attempt = 0; attempt < 5 && cancelled.wait_for(0s) != std::future_status::ready; ++attempt) {
    run("xdotool windowfocus --sync " + window + " key Escape");
    cancelled.wait_for(5s);
  }
  if (cancelled.wait_for(0s) != std::future_status::ready) {
    ui.detach();
    FAIL() << "the dialog did not close";
  }
  const FileDialogAnswer none = cancelled.get();
  EXPECT_EQ(none.outcome, FileDialogOutcome::cancelled);
  EXPECT_EQ(none.path, "");

  // In a folder of its own beside the test, not in the temporary folder: the
  // dialog lists every folder of a typed path to complete it, and a shared
  // temporary folder can hold thousands of entries.
  const auto folder = std::filesystem::current_path() / ("file-dialog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "clip.mp4";
  std::ofstream(file) << "x";
  openSecond.set_value();
  window = waitForDialog(window);
  if (window.empty()) {
    ui.detach();
    FAIL() << "no second dialog shown";
  }
  // Ctrl+L opens the location field; the path is typed into it until the
  // field reads exactly that path, and then accepted.
  bool typed = false;
  for (int attempt = 0; attempt < 8 && !typed; ++attempt) {
    const auto field = focusedFieldText();
    if (!field) {
      run("xdotool windowfocus --sync " + window + " key ctrl+l");
      const auto deadline = std::chrono::steady_clock::now() + 3s;
      while (!focusedFieldText() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
      continue;
    }
    if (*field != file.string())
      run("xdotool windowfocus --sync " + window + " key ctrl+a type --delay 5 '" + file.string() + "'");
    typed = fieldReads(file.string(), 3s);
  }
  if (!typed) {
    ui.detach();
    FAIL() << "the location field reads " << focusedFieldText().value_or("(no field)");
  }
  // Enter accepts it; sent again only while the dialog still shows the path
  // (a key sent after it closed could reach nothing else: no dialog follows).
  for (int attempt = 0; attempt < 5 && chosen.wait_for(0s) != std::future_status::ready; ++attempt) {
    if (attempt > 0 && focusedFieldText() != file.string()) break;
    run("xdotool windowfocus --sync " + window + " key Return");
    chosen.wait_for(5s);
  }
  if (chosen.wait_for(30s) != std::future_status::ready) {
    ui.detach();
    FAIL() << "the dialog did not accept the typed file; its field reads "
           << focusedFieldText().value_or("(no field)");
  }
  const FileDialogAnswer answer = chosen.get();
  ui.join();
  EXPECT_EQ(answer.outcome, FileDialogOutcome::chosen) << answer.error;
  EXPECT_EQ(answer.path, file.string());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace halvit::os
