// Keeping "sessions.json" in step with the sources: a list that cannot be
// written is reported, and the next change writes it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/controller_fixture.h"
#include "app/saved_source_store.h"
#include "os/utf.h"

namespace halvit {
namespace {

using test::ControllerTest;

class SourceSavingTest : public ControllerTest {};

TEST_F(SourceSavingTest, AListThatCannotBeWrittenIsReportedAndWrittenAtTheNextChange) {
  // The enumeration hands the window's title over as it gets it.
  auto title = std::make_shared<std::string>("caf\xE9 menu");  // Latin-1 bytes
  AppServices services = fixedServices();
  services.listWindows = [title] {
    WindowInfo w;
    w.hwnd = 0x3a00007;
    w.title = *title;
    w.processName = "menu";
    w.width = 800;
    w.height = 600;
    return std::vector<WindowInfo>{w};
  };
  auto& c = make(services);
  SourceOptions options;
  options.kind = kSourceWindow;
  options.hwnd = 0x3a00007;
  options.label = "Menu";
  SavedSource record = makeSavedSource("s-1", options, nullptr, nullptr);
  c.insertSourceRecordForTest(record);
  addSession("s-1", options);

  send(R"({"cmd":"renameSource","streamId":"s-1","label":"Menu board"})");
  EXPECT_EQ(log_.count("could not save the sources to"), 1) << "a refused write is said";
  EXPECT_TRUE(loadSavedSystem("local").entries.empty());

  *title = os::latin1ToUtf8(*title);
  send(R"({"cmd":"renameSource","streamId":"s-1","label":"Menu board 2"})");
  EXPECT_EQ(log_.count("could not save the sources to"), 1);
  const SavedSystem saved = loadSavedSystem("local");
  ASSERT_EQ(saved.entries.size(), 1u) << "the next change writes the list";
  EXPECT_EQ(saved.entries[0].label, "Menu board 2");
  EXPECT_EQ(saved.entries[0].window.title, "caf\u00E9 menu");
}

}  // namespace
}  // namespace halvit
