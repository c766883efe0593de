// A kept file that does not read, whatever keeps it from reading: never
// written over, listed with its path until it reads again, what the run
// writes meanwhile read back from memory, and written once the file is
// mended (over what the user mended) or moved away.
#include "diagnostics/kept_file.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/file_bytes.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using testing::fileBytes;
using testing::writeFileBytes;

// What the user's file held before it was damaged, and after it is mended.
const char* const kMended = R"({"theirs": {"kept": true}})";

// A change that adds the run's member, keeping the rest.
KeptJsonChange runs(int n) {
  // The returned bool asks for a write. The member is set, not appended, so runs(1) followed by
  // runs(2) leaves 2 whichever way the waiting changes are applied.
  return [n](json& doc) {
    doc["run"] = n;
    return true;
  };
}

// Each matching entry adds 0 or 1, so an expected 1 fails both when the path is missing from the
// list and when it is listed twice. An entry without a text is not counted.
std::size_t problemsFor(const fs::path& p) {
  std::size_t n = 0;
  for (const KeptFileProblem& k : keptFileProblems()) n += k.path == p.string() && !k.problem.empty();
  return n;
}

// One way to spoil the file. The check stays empty where the file must be refused without one, and
// is set where the JSON itself is valid but a member has the wrong kind.
struct Damage {
  const char* name;
  std::function<void(const fs::path&)> make;  // the damaged file at the path
  KeptJsonCheck check;
};

std::vector<Damage> damages(const fs::path& dir) {
  const auto text = [](std::string bytes) { return [bytes](const fs::path& p) { writeFileBytes(p, bytes); }; };
  // A missing member passes, since a document without it is fine; only one that is present and no
  // object gives a problem. The string "kept" is refused, while the mended text passes.
  const KeptJsonCheck theirsIsAnObject = [](const json& doc) {
    const auto it = doc.find("theirs");
    return it != doc.end() && !it->is_object() ? notOfKind("theirs", JsonKind::object) : KeptJsonProblem();
  };
  return {
      {"a stray comma", text(R"({"theirs": {"kept": true},})"), {}},
      {"cut short", text(R"({"theirs": {"ke)"), {}},
      {"empty", text(""), {}},
      {"a list", text(R"([{"theirs": 1}])"), {}},
      {"a member twice", text(R"({"theirs": 1, "theirs": 2})"), {}},
      {"a number out of range", text(R"({"theirs": 1e999})"), {}},
      {"a member of another kind", text(R"({"theirs": "kept"})"), theirsIsAnObject},
      {"a symbolic link",
       [dir](const fs::path& p) {
         // The target holds valid JSON, so a refusal can only come from the link, and any write
         // that followed the link would show in these bytes.
         writeFileBytes(dir / "elsewhere.json", kMended);
         fs::create_symlink(dir / "elsewhere.json", p);
       },
       {}},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, {}},
  };
}

TEST(KeptFile, AFileThatDoesNotReadIsNeverWrittenAndGetsWhatWaitedOnceMendedOrMovedAway) {
  const fs::path dir = testing::freshFolder("kept-file");
  for (const bool mend : {true, false}) {
    for (const Damage& d : damages(dir)) {
      const std::string what = std::string(d.name) + (mend ? ", mended" : ", moved away");
      // Each round starts from an empty folder, because the one before leaves a readable kept.json
      // and perhaps elsewhere.json or moved-away.
      fs::remove_all(dir);
      fs::create_directories(dir);
      const fs::path file = dir / "kept.json";
      d.make(file);
      // For the link these are the target's bytes, as reading follows it; a folder has none to
      // compare.
      const std::string damaged = fs::is_directory(file) ? "" : fileBytes(file);

      const KeptJsonFile first = readKeptJsonFile(file.string(), d.check);
      EXPECT_EQ(first.state, JsonFileRead::State::damaged) << what;
      EXPECT_FALSE(first.problem.empty()) << what;
      EXPECT_EQ(problemsFor(file), 1u) << what;

      EXPECT_EQ(updateKeptJsonFile(file.string(), "a", runs(1), d.check), KeptWrite::held) << what;
      EXPECT_EQ(updateKeptJsonFile(file.string(), "a", runs(2), d.check), KeptWrite::held) << what;
      EXPECT_FALSE(recheckKeptFiles()) << what << ": nothing changed";
      if (!fs::is_directory(file)) {
        EXPECT_EQ(fileBytes(file), damaged) << what << ": written over";
        EXPECT_EQ(fs::is_symlink(file), d.name == std::string("a symbolic link")) << what;
      }
      // In rounds that made no link the file does not exist and both sides are empty.
      EXPECT_EQ(fileBytes(dir / "elsewhere.json"), fs::exists(dir / "elsewhere.json") ? kMended : "") << what;
      // The run reads back what it wrote, the last change of a key.
      const KeptJsonFile seen = readKeptJsonFile(file.string());
      // No check is passed here, yet the file whose member has another kind must still count as
      // damaged.
      EXPECT_EQ(seen.state, JsonFileRead::State::damaged) << what;
      // Only the waiting change shows, applied to an empty object: nothing of the damaged file,
      // such as "theirs", is taken over.
      EXPECT_EQ(seen.doc, (json{{"run", 2}})) << what;
      EXPECT_EQ(problemsFor(file), 1u) << what << ": listed once";

      if (mend) {
        // A file cannot be renamed over a folder, so whatever stands at the path goes first; for a
        // link, that removes the link and not its target.
        fs::remove_all(file);
        writeFileBytes(file.string() + ".new", kMended);
        fs::rename(file.string() + ".new", file);
      } else {
        fs::rename(file, dir / "moved-away");
      }
      EXPECT_TRUE(recheckKeptFiles()) << what;
      EXPECT_EQ(problemsFor(file), 0u) << what;
      // Parsing without exceptions turns unreadable bytes into a discarded value, so the
      // comparison fails and prints them instead of the test stopping on a throw.
      const json written = json::parse(fileBytes(file), nullptr, false);
      const json expected = mend ? json{{"theirs", {{"kept", true}}}, {"run", 2}} : json{{"run", 2}};
      EXPECT_EQ(written, expected) << what << ": " << fileBytes(file);
      if (!mend && !fs::is_directory(dir / "moved-away")) {
        EXPECT_EQ(fileBytes(dir / "moved-away"), damaged) << what << ": the moved file is as it was";
      }
      // Written once: the next change goes straight to the file.
      EXPECT_FALSE(recheckKeptFiles()) << what;
      EXPECT_EQ(updateKeptJsonFile(file.string(), "a", runs(3), d.check), KeptWrite::written) << what;
      EXPECT_EQ(json::parse(fileBytes(file), nullptr, false).value("run", 0), 3) << what;
    }
  }
}

TEST(KeptFile, HeldChangesOfOtherKeysAllWaitInTheOrderMade) {
  const fs::path dir = testing::freshFolder("kept-file-keys");
  const fs::path file = dir / "kept.json";
  writeFileBytes(file, "{,}");
  // Pushing the key makes every application visible: replaying all three changes would give x, y,
  // x, and moving the repeated key to the end would give y, x. The expected x, y with x at 2 means
  // the later change took the earlier one's place.
  const auto set = [](const char* key, json value) {
    return [key, value](json& doc) {
      doc["order"].push_back(key);
      doc[key] = value;
      return true;
    };
  };
  EXPECT_EQ(updateKeptJsonFile(file.string(), "x", set("x", 1)), KeptWrite::held);
  EXPECT_EQ(updateKeptJsonFile(file.string(), "y", set("y", 1)), KeptWrite::held);
  EXPECT_EQ(updateKeptJsonFile(file.string(), "x", set("x", 2)), KeptWrite::held);
  // A change that asks for no write leaves a mended file as the user wrote it.
  EXPECT_EQ(updateKeptJsonFile(file.string(), "z", [](json&) { return false; }), KeptWrite::held);
  writeFileBytes(file, "{}");
  // Reading the mended file is enough to write what waited; no recheck is called before the bytes
  // are compared.
  EXPECT_EQ(readKeptJsonFile(file.string()).doc, (json{{"order", {"x", "y"}}, {"x", 2}, {"y", 1}}));
  EXPECT_EQ(json::parse(fileBytes(file)), (json{{"order", {"x", "y"}}, {"x", 2}, {"y", 1}}));

  writeFileBytes(file, "{,}");
  EXPECT_EQ(updateKeptJsonFile(file.string(), "z", [](json&) { return false; }), KeptWrite::held);
  // The space matters: the JSON library writes an empty object as {}, so a needless rewrite would
  // show.
  writeFileBytes(file, "{ }");
  EXPECT_TRUE(recheckKeptFiles()) << "the problem went";
  EXPECT_EQ(fileBytes(file), "{ }") << "nothing to write, nothing written";
}

TEST(KeptFile, AMissingFileIsNoProblemAndTakesTheFirstWrite) {
  const fs::path dir = testing::freshFolder("kept-file-missing");
  const fs::path file = dir / "kept.json";
  const KeptJsonFile none = readKeptJsonFile(file.string());
  EXPECT_EQ(none.state, JsonFileRead::State::missing);
  // The document is an empty object and not null, though there was nothing to read.
  EXPECT_EQ(none.doc, json::object());
  EXPECT_EQ(problemsFor(file), 0u);
  EXPECT_EQ(updateKeptJsonFile(file.string(), "a", runs(1)), KeptWrite::written);
  EXPECT_EQ(json::parse(fileBytes(file)), (json{{"run", 1}}));
  // An empty path is a failure at once, not a change that waits.
  EXPECT_EQ(updateKeptJsonFile("", "a", runs(1)), KeptWrite::failed);
}

}  // namespace
}  // namespace halvit
