// The video-file question through a scripted dialog: what it asks, the chosen
// path, a silent cancel and a logged failure.
#include "capture/video_file_chooser.h"

#include <gtest/gtest.h>

#include "capture/x11_fixture.h"
#include "os/file_dialog.h"
#include "os/x11_display.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

struct ScriptedDialog {
  explicit ScriptedDialog(os::FileDialogAnswer answer) {
    os::setFileDialogScriptForTesting([this, answer](const os::FileDialogRequest& request) {
      asked = request;
      ++shown;
      return answer;
    });
  }
  ~ScriptedDialog() { os::setFileDialogScriptForTesting(nullptr); }
  os::FileDialogRequest asked;
  int shown = 0;
};

TEST(VideoFileChooser, AsksForVideoFilesAndReturnsTheChoice) {
  ScriptedDialog dialog({os::FileDialogOutcome::chosen, "/home/user/Videos/talk.mkv", ""});
  EXPECT_EQ(chooseVideoFile(), "/home/user/Videos/talk.mkv");
  ASSERT_EQ(dialog.shown, 1);
  EXPECT_EQ(dialog.asked.title, "Choose a video file");
  ASSERT_EQ(dialog.asked.filters.size(), 2u);
  EXPECT_EQ(dialog.asked.filters[0].name, "Video files");
  EXPECT_EQ(dialog.asked.filters[0].patterns,
            (std::vector<std::string>{"*.mp4", "*.m4v", "*.mov", "*.mkv", "*.webm", "*.avi",
                                      "*.wmv", "*.asf", "*.ts", "*.m2ts", "*.mts", "*.mpg",
                                      "*.mpeg", "*.3gp", "*.3g2"}));
  EXPECT_EQ(dialog.asked.filters[1].name, "All files");
  EXPECT_EQ(dialog.asked.selectedFilter, 0);
  EXPECT_TRUE(dialog.asked.localExistingFile);
}

// The page's words title the dialog and name its filters; as data from the
// page they are cut to one line of 120 characters, and an empty or blank
// word falls back to English.
TEST(VideoFileChooser, SpeaksThePagesWordsCutToALine) {
  struct Case {
    std::string given;
    std::string shown;
  };
  const std::string long200(200, 'x');
  const std::string greek120 = [] {
    std::string s;
    for (int i = 0; i < 130; ++i) s += "\xce\xb1";  // U+03B1
    return s;
  }();
  const std::vector<Case> cases = {
      {"Επιλογή αρχείου βίντεο", "Επιλογή αρχείου βίντεο"},
      {"two\nlines\tand\x1b[31m escapes", "twolinesand[31m escapes"},
      {long200, std::string(120, 'x')},
      {greek120, greek120.substr(0, 240)},
      {"broken \xff\xfe byte", "broken  byte"},
      {"", "Choose a video file"},
      {"  \n ", "Choose a video file"},
  };
  for (const Case& c : cases) {
    ScriptedDialog dialog({os::FileDialogOutcome::cancelled, "", ""});
    chooseVideoFile({c.given, c.given, "Όλα τα αρχεία"});
    ASSERT_EQ(dialog.shown, 1);
    EXPECT_EQ(dialog.asked.title, c.shown) << c.given;
    ASSERT_EQ(dialog.asked.filters.size(), 2u);
    EXPECT_EQ(dialog.asked.filters[0].name, c.shown == "Choose a video file" ? "Video files" : c.shown);
    EXPECT_EQ(dialog.asked.filters[1].name, "Όλα τα αρχεία");
  }
}

// The dialog belongs to the program's window when that is the active one,
// so it opens above it, not behind.
TEST(VideoFileChooser, OwnedByThisProcesssActiveWindow) {
  testing::FixtureWindow window;
  ASSERT_TRUE(window.ok());
  ASSERT_TRUE(window.waitViewable());
  os::x11BringToFront(window.id());
  ASSERT_TRUE(testing::waitFor([&] { return os::x11ActiveWindow() == window.id(); }))
      << "the window manager did not activate the window";
  ScriptedDialog dialog({os::FileDialogOutcome::cancelled, "", ""});
  EXPECT_EQ(chooseVideoFile(), "");
  ASSERT_EQ(dialog.shown, 1);
  EXPECT_EQ(dialog.asked.ownerWindow, window.id());
}

TEST(VideoFileChooser, CancelIsSilentAndFailureIsLogged) {
  testing::LogCapture log("file_chooser");
  {
    ScriptedDialog dialog({os::FileDialogOutcome::cancelled, "", ""});
    EXPECT_EQ(chooseVideoFile(), "");
    EXPECT_EQ(log.count("video file dialog failed to show"), 0);
  }
  {
    ScriptedDialog dialog({os::FileDialogOutcome::failed, "", "no display"});
    EXPECT_EQ(chooseVideoFile(), "");
    const auto lines = log.settledLines("video file dialog failed to show");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" W ["), std::string::npos) << "a warning: " << lines[0];
  }
}

}  // namespace
}  // namespace halvit
