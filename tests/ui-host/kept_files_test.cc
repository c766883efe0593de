// Every file the program keeps beside its settings (the saved sources, the
// client's identity, the window's placement), damaged as users and tools
// damage them: the program's own writer leaves it byte for byte, the file is
// listed with its path, and what the run wrote is in it once it is mended
// (beside what the user kept there) or moved away.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "app/saved_source_store.h"
#include "diagnostics/kept_file.h"
#include "support/file_bytes.h"
#include "ui-host/window_placement.h"
#include "wall/app_folder.h"
#include "wall/client_identity.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using testing::fileBytes;
using testing::writeFileBytes;

bool listed(const fs::path& p) {
  for (const KeptFileProblem& k : keptFileProblems())
    if (k.path == p.string()) return true;
  return false;
}

SavedSystem listOf(const std::string& id) {
  SavedSystem s;
  s.entries.emplace_back();
  s.entries.back().streamId = id;
  return s;
}

struct Kind {
  const char* name;
  std::function<fs::path()> file;
  json theirs;                           // the user's file before the damage, and mended
  std::string shapeDamage;               // a damage that parses; empty: a symbolic link instead
  std::function<void()> runWrites;       // what the run saves while the file does not read
  std::function<void()> runReadsBack;    // checks the run sees it (may be empty)
  std::function<void(const json&, bool mended)> written;  // checks the file once it reads again
};

class KeptFiles : public ::testing::Test {
 protected:
  test::ScopedAppFolders folders_{"kept-files"};
  std::string runId_;
};

TEST_F(KeptFiles, EveryKindIsNeverWrittenOverAndGetsWhatTheRunSavedOnceMendedOrMovedAway) {
  const fs::path app = folders_.appFolder();
  const WindowPlacement placement{120, 80, 900, 640, false, 96};
  const Kind kinds[] = {
      {"sessions.json", [&] { return app / "sessions.json"; },
       json{{"systems", {{"A", serializeSavedSystem(listOf("a1"))}, {"B", serializeSavedSystem(listOf("b1"))}}},
            {"version", 2}},
       R"({"systems": {"A": {"entries": [{"streamId": "a1", "fps": "30"}]}}, "version": 2})",
       [] { EXPECT_FALSE(saveSavedSystem("A", listOf("run"))); },
       [] {
         const SavedSystem seen = loadSavedSystem("A");
         ASSERT_EQ(seen.entries.size(), 1u);
         EXPECT_EQ(seen.entries[0].streamId, "run");
       },
       [](const json& doc, bool mended) {
         std::vector<std::string> ids;
         for (const json& e : doc["systems"]["A"]["entries"]) ids.push_back(e.value("streamId", ""));
         const std::vector<std::string> expected = mended ? std::vector<std::string>{"run", "a1"} : std::vector<std::string>{"run"};
         EXPECT_EQ(ids, expected);
         EXPECT_EQ(doc["systems"].contains("B"), mended) << "the other wall's list";
       }},
      {"identity.json", [&] { return app / "identity.json"; },
       json{{"clientId", "their-id"}, {"clientLabel", "Their Label"}, {"note", "theirs"}},
       R"({"clientId": 42, "clientLabel": "Their Label"})",
       [&] {
         runId_ = loadClientIdentity().clientId;
         saveClientIdentity({runId_, "Run Label"});
       },
       [&] {
         const ClientIdentity seen = loadClientIdentity();
         EXPECT_EQ(seen.clientId, runId_);
         EXPECT_EQ(seen.clientLabel, "Run Label");
       },
       [&](const json& doc, bool mended) {
         // The identity a wall knows stays; the label the user chose goes to it.
         const json expected = mended ? json{{"clientId", "their-id"}, {"clientLabel", "Run Label"}, {"note", "theirs"}}
                                      : json{{"clientId", runId_}, {"clientLabel", "Run Label"}};
         EXPECT_EQ(doc, expected);
       }},
      {"window.json", [&] { return app.parent_path().parent_path().parent_path() / "data" / "window.json"; },
       json::parse(windowPlacementText({10, 20, 800, 600, true, 144})),
       R"({"version": 1, "x": 10, "y": 20, "w": "wide", "h": 600, "dpi": 144, "maximized": true})",
       [&] { saveWindowPlacement(app.parent_path().parent_path().parent_path() / "data" / "window.json", placement); },
       {},
       [&](const json& doc, bool) { EXPECT_EQ(doc, json::parse(windowPlacementText(placement))); }},
  };
  for (const Kind& k : kinds) {
    for (const bool byShape : {false, true}) {
      for (const bool mend : {true, false}) {
        const std::string what = std::string(k.name) +
                                 (byShape ? (k.shapeDamage.empty() ? ", a symbolic link" : ", a value of another kind")
                                          : ", a stray comma") +
                                 (mend ? ", mended" : ", moved away");
        const fs::path file = k.file();
        const fs::path moved = file.string() + ".moved";
        fs::remove(file);
        fs::remove(moved);
        const std::string theirs = k.theirs.dump(2);
        if (!byShape) {
          writeFileBytes(file, theirs.substr(0, theirs.rfind('}')) + ",}");
        } else if (!k.shapeDamage.empty()) {
          writeFileBytes(file, k.shapeDamage);
        } else {
          writeFileBytes(file.string() + ".target", theirs);
          fs::create_symlink(file.string() + ".target", file);
        }
        const std::string damaged = fileBytes(file);
        k.runWrites();
        EXPECT_EQ(fileBytes(file), damaged) << what << ": written over";
        EXPECT_TRUE(listed(file)) << what;
        if (k.runReadsBack) k.runReadsBack();
        EXPECT_EQ(fileBytes(file), damaged) << what << ": written over";

        if (mend) {
          fs::remove(file);
          writeFileBytes(file, theirs);
        } else {
          fs::rename(file, moved);
        }
        recheckKeptFiles();
        EXPECT_FALSE(listed(file)) << what;
        const json doc = json::parse(fileBytes(file), nullptr, false);
        if (fs::is_symlink(file) || !doc.is_object()) {
          ADD_FAILURE() << what << ": " << fileBytes(file);
          continue;
        }
        {
          SCOPED_TRACE(what);
          k.written(doc, mend);
        }
        if (!mend) {
          EXPECT_EQ(fileBytes(moved), damaged) << what << ": the file moved away is as it was";
        }
        if (fs::exists(file.string() + ".target")) {
          EXPECT_EQ(fileBytes(file.string() + ".target"), theirs) << what << ": the link's target";
        }
        fs::remove(file.string() + ".target");
      }
    }
  }
}

}  // namespace
}  // namespace halvit
