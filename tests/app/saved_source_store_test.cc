// The saved-source store: the records' file form both ways, older files,
// scopes kept apart, moving lists between scopes, and the file surviving
// concurrent writers and a writer killed mid-save.
#include "app/saved_source_store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/file_bytes.h"
#include "wall/app_folder.h"

namespace halvit {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Checks the saved-source store against a real sessions.json in a folder of each test's own. The
// first tests convert single records between struct, JSON and SourceOptions and leave the file
// alone; the later ones save, load and move whole lists by scope and compare the file's text or
// JSON. The store remembers during a run which entries it has read or written, and keeps a list it
// could not write, so the order of loads and saves is part of what is tested. fileText() and
// fileJson() look at the file without the store, and so leave that memory as it is.
class SavedSourceStoreTest : public ::testing::Test {
 protected:
  std::string fileText() const { return testing::fileBytes(folders_.appFolder() / "sessions.json"); }
  // Throws on text that is not JSON, so tests that expect a damaged file parse fileText()
  // themselves with exceptions off.
  json fileJson() const { return json::parse(fileText()); }
  // Puts a file in place behind the store's back, so its entries count as not yet read. The folder
  // is made first because an ofstream creates a file but not its directory; the temporary stream
  // closes at the end of its statement, so the text is written on return.
  void writeFile(const json& doc) const {
    std::filesystem::create_directories(folders_.appFolder());
    std::ofstream(folders_.appFolder() / "sessions.json") << doc.dump();
  }
  // Entries carry just an id and the rest stays at its defaults, which is enough to follow entries
  // by name through saves and moves.
  static SavedSystem systemOf(std::vector<std::string> ids, const std::string& hint = "") {
    SavedSystem s;
    s.hostHint = hint;
    for (auto& id : ids) {
      SavedSource e;
      e.streamId = id;
      s.entries.push_back(e);
    }
    return s;
  }

  test::ScopedAppFolders folders_{"store-" + std::string(::testing::UnitTest::GetInstance()
                                                             ->current_test_info()
                                                             ->name())};
};

// The values differ from each other and from the defaults seen in the tests below (fps 30, cursor
// and audio on), so a field that is lost or swapped with its neighbour changes the result.
SavedSource everyFieldSet() {
  SavedSource s;
  s.streamId = "0badf00d-1234-4abc-8def-0123456789ab";
  s.kind = "window";
  s.label = "Ünïcode label";
  s.fps = 60;
  s.cursor = false;
  s.maxBitrateKbps = 4000;
  s.maxFps = 24;
  s.crop = {1, 2, 3, 4, 5, 6};
  s.disconnected = true;
  s.codec = "h264";
  s.encoder = "software";
  s.audio = false;
  s.audioSource = "wasapi:mic-1";
  s.displayIndex = 2;
  s.displayName = "DP-2";
  s.deviceId = "/dev/video9";
  s.deviceMode = {1280, 720, 25, "MJPG"};
  s.synthetic = {7, 640, 360, "lofi", "/tmp/a.mp4", true, 8000, true, 2500};
  // The handle has its top bit set and does not fit a signed 64-bit number; the file holds it as
  // hex text. The negative x stands for a window partly left of the screen's origin.
  s.window = {"Editor", 0xfedcba9876543210ull, -10, 20, 800, 600, "editor"};
  // Larger than 32 bits hold, so a narrower type anywhere on the way would change it.
  s.createdAt = 1700000000123;
  s.missing = true;
  s.pendingConnect = true;
  return s;
}

TEST_F(SavedSourceStoreTest, EveryFieldSurvivesTheFileForm) {
  const SavedSource in = everyFieldSet();
  const json written = serializeSavedSource(in);
  // One key for each member set in everyFieldSet(); a group such as crop or window counts once. A
  // new field changes this number here and in the test of the file's shape.
  EXPECT_EQ(written.size(), 22u);
  EXPECT_EQ(written["window"]["hwnd"], "0xfedcba9876543210");
  // Goes through text rather than handing the JSON value over, so number types and the non-ASCII
  // label take the same way as in a real file.
  const SavedSource out = parseSavedSource(json::parse(written.dump()));
  // Comparing the two JSON forms covers all written keys at once. The checks after it look at the
  // structs, where a fault that both directions share would still show.
  EXPECT_EQ(serializeSavedSource(out), written);
  EXPECT_EQ(out.window.hwnd, in.window.hwnd);
  EXPECT_EQ(out.createdAt, in.createdAt);
  EXPECT_EQ(out.synthetic.linkKbps, 2500);
  EXPECT_EQ(out.crop.refH, 6);
}

// A single record is read leniently: a key of the wrong type counts as absent. The store is
// stricter with a whole file, where a text in `fps` makes the file unreadable, as the damage table
// further down shows.
TEST_F(SavedSourceStoreTest, AbsentAndOddlyTypedKeysKeepTheirDefaults) {
  const SavedSource s = parseSavedSource(json::parse(
      R"({"streamId":"a","kind":"window","fps":"30","label":null,"cursor":1,"crop":5})"));
  EXPECT_EQ(s.streamId, "a");
  EXPECT_EQ(s.kind, "window");
  EXPECT_EQ(s.fps, 30);
  EXPECT_TRUE(s.cursor);
  EXPECT_TRUE(s.audio);
  EXPECT_EQ(s.label, "");
  EXPECT_EQ(s.synthetic.w, 1920);
  EXPECT_EQ(s.synthetic.h, 1080);
  EXPECT_EQ(s.window.hwnd, 0u);
  EXPECT_EQ(s.crop.w, 0);
  EXPECT_EQ(s.createdAt, 0);

  // A group that is there but incomplete is filled key by key: the width is taken and the height
  // keeps its 0.
  const SavedSource partial = parseSavedSource(json::parse(R"({"crop":{"w":640}})"));
  EXPECT_EQ(partial.crop.w, 640);
  EXPECT_EQ(partial.crop.h, 0);
  EXPECT_EQ(partial.kind, "display");
}

// "0x" means hexadecimal and a leading 0 octal, so "017" is 1 x 8 + 7 = 15, while "0x1a2b" and
// "6699" are the same handle. Text that is no number gives 0.
TEST_F(SavedSourceStoreTest, WindowHandleTextTakesItsBaseFromItsPrefix) {
  const struct {
    json hwnd;
    std::uint64_t value;
  } cases[] = {{"0x1a2b", 6699}, {"6699", 6699}, {"017", 15}, {"none", 0}, {nullptr, 0}};
  for (const auto& c : cases) {
    json entry = {{"window", json::object()}};
    // The null row stands for a record without the key, not for a key that holds null.
    if (!c.hwnd.is_null()) entry["window"]["hwnd"] = c.hwnd;
    EXPECT_EQ(parseSavedSource(entry).window.hwnd, c.value) << c.hwnd;
  }
}

// The record keeps the text it was read with, so saving it again does not lose a kind this code
// does not know; the fallback to a display applies to the options alone.
TEST_F(SavedSourceStoreTest, AnUnknownKindIsKeptButStartsAsADisplay) {
  const SavedSource s = parseSavedSource(json::parse(R"({"kind":"camera","displayIndex":1})"));
  EXPECT_EQ(serializeSavedSource(s)["kind"], "camera");
  const SourceOptions o = savedSourceToOptions(s);
  EXPECT_EQ(o.kind, kSourceDisplay);
  EXPECT_EQ(o.displayIndex, 1);
}

TEST_F(SavedSourceStoreTest, OptionsAndRecordsConvertByKind) {
  SourceOptions file;
  file.kind = kSourceSynthetic;
  file.file = "/media/clip.mp4";
  file.passthrough = true;
  file.fileKbps = 8000;
  file.label = "Clip";
  file.region = {10, 20, 300, 200};
  file.refWidth = 1920;
  file.refHeight = 1080;
  // The two null arguments are the window's present facts and the previous record. With no
  // previous record createdAt is stamped anew, which the lower bound below checks.
  const SavedSource r = makeSavedSource("id-1", file, nullptr, nullptr);
  EXPECT_EQ(r.kind, "synthetic");
  EXPECT_EQ(r.synthetic.file, "/media/clip.mp4");
  EXPECT_EQ(r.synthetic.kbps, 8000);
  EXPECT_EQ(r.crop.refW, 1920);
  EXPECT_GT(r.createdAt, 1600000000);
  const SourceOptions back = savedSourceToOptions(r);
  EXPECT_EQ(back.file, file.file);
  EXPECT_TRUE(back.passthrough);
  EXPECT_EQ(back.region.w, 300);
  EXPECT_EQ(back.refHeight, 1080);
  EXPECT_EQ(back.label, "Clip");

  SourceOptions device;
  device.kind = kSourceDevice;
  device.deviceId = "/dev/video2";
  device.deviceMode = {1280, 720, 30, "YUY2", "1280×720 @30 YUY2"};
  // The device id and mode go from options to record and back; the mode's display label is the one
  // part that comes back empty.
  const SourceOptions deviceBack = savedSourceToOptions(makeSavedSource("d", device, nullptr, nullptr));
  EXPECT_EQ(deviceBack.deviceId, "/dev/video2");
  EXPECT_EQ(deviceBack.deviceMode.format, "YUY2");
  EXPECT_EQ(deviceBack.deviceMode.label, "") << "the mode's label is not saved";
}

TEST_F(SavedSourceStoreTest, AWindowThatVanishedKeepsWhatTheLastRecordKnew) {
  SourceOptions o;
  o.kind = kSourceWindow;
  o.hwnd = 0x42;
  SavedSource previous = everyFieldSet();
  previous.createdAt = 1234;
  // With no window facts the whole window group comes from the previous record, its handle
  // included, even though the options say 0x42. createdAt and the disconnected flag carry over
  // too.
  const SavedSource kept = makeSavedSource("w", o, nullptr, &previous);
  EXPECT_EQ(kept.window.title, "Editor");
  EXPECT_EQ(kept.window.hwnd, previous.window.hwnd);
  EXPECT_EQ(kept.window.process, "editor");
  EXPECT_EQ(kept.createdAt, 1234);
  EXPECT_TRUE(kept.disconnected);

  WindowInfo now;
  now.title = "Now";
  now.hwnd = 0x42;
  now.width = 10;
  now.processName = "p";
  // Once the window is seen, its present facts win over the record, which still says "Editor" and
  // 800 wide.
  const SavedSource seen = makeSavedSource("w", o, &now, &previous);
  EXPECT_EQ(seen.window.title, "Now");
  EXPECT_EQ(seen.window.hwnd, 0x42u);
  EXPECT_EQ(seen.window.w, 10);

  // With neither facts nor a record, the handle in the options is all that is left to save.
  EXPECT_EQ(makeSavedSource("w", o, nullptr, nullptr).window.hwnd, 0x42u);
}

// A default record is a display, so `d` and `n` need no kind. Window handles are written in hex
// behind "hwnd:", an index of -1 is kept as it is, and a device's key is its bare id.
TEST_F(SavedSourceStoreTest, SourceKeys) {
  SavedSource w;
  w.kind = "window";
  w.window.hwnd = 0x1a2b;
  SavedSource d;
  d.displayIndex = 2;
  SavedSource n;
  n.displayIndex = -1;
  SavedSource dev;
  dev.kind = "device";
  dev.deviceId = "/dev/video0";
  EXPECT_EQ(savedSourceKey(w), "hwnd:0x1a2b");
  EXPECT_EQ(savedSourceKey(d), "display:2");
  EXPECT_EQ(savedSourceKey(n), "display:-1");
  EXPECT_EQ(savedSourceKey(dev), "/dev/video0");
}

// Checks the text itself, since parsing would hide the two-space indent, the key order and whether
// the umlaut was escaped.
TEST_F(SavedSourceStoreTest, TheWrittenFileHasItsFixedShape) {
  SavedSystem system = systemOf({"a"}, "10.0.0.5:8443");
  system.entries[0].label = "Bühne";
  ASSERT_TRUE(saveSavedSystem("S1", system));
  const std::string text = fileText();
  EXPECT_EQ(text.rfind("{\n  \"systems\"", 0), 0u) << text;
  EXPECT_NE(text.find("\n  \"version\": 2\n}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"label\": \"Bühne\""), std::string::npos) << "UTF-8, not escaped";
  const json doc = fileJson();
  EXPECT_EQ(doc.size(), 2u);
  const json& record = doc["systems"]["S1"];
  EXPECT_EQ(record["cleanShutdown"], true);
  EXPECT_EQ(record["hostHint"], "10.0.0.5:8443");
  EXPECT_EQ(record["entries"][0].size(), 22u);

  // An empty list has to be written as [] and not as null or left out. The entry "a" goes because
  // this run wrote it.
  ASSERT_TRUE(saveSavedSystem("S1", SavedSystem{}));
  EXPECT_NE(fileText().find("\"entries\": []"), std::string::npos);
}

TEST_F(SavedSourceStoreTest, AnOlderFileIsReadForAnyScopeAndRewrittenOnSave) {
  // The older layout has one list at the top level and no "systems", so it belongs to no scope and
  // is given to whichever one asks.
  writeFile({{"cleanShutdown", false},
             {"hostHint", "h:1"},
             {"entries", {{{"streamId", "old"}}}},
             {"extra", 1}});
  const SavedSystem any = loadSavedSystem("local");
  ASSERT_EQ(any.entries.size(), 1u);
  EXPECT_EQ(any.entries[0].streamId, "old");
  EXPECT_FALSE(any.cleanShutdown);
  EXPECT_EQ(loadSavedSystem("whatever").hostHint, "h:1");

  // The load above made "old" known to the run, so this save replaces it. The rewritten file holds
  // the saving scope alone; the older top-level keys, "extra" among them, are gone.
  ASSERT_TRUE(saveSavedSystem("local", systemOf({"new"})));
  const json doc = fileJson();
  EXPECT_EQ(doc, json::parse(R"({"systems":{"local":)" +
                             serializeSavedSystem(systemOf({"new"})).dump() + R"(},"version":2})"));
  // The file now has scopes, so one without a list gets an empty system with cleanShutdown at its
  // default of true instead of the older file's false.
  EXPECT_TRUE(loadSavedSystem("other").entries.empty());
  EXPECT_TRUE(loadSavedSystem("other").cleanShutdown);
}

// Three walls' lists in a file that does not read, for every way a file can
// fail to be what the store writes: nothing is read, a save never writes over
// the file, the run reads back what it saved, and what it saved is written
// once the file is mended (beside the other walls' lists) or moved away.
TEST_F(SavedSourceStoreTest, AFileThatDoesNotReadIsNeverWrittenOverAndGetsTheListOnceMendedOrMovedAway) {
  const auto listOf = [](std::vector<std::string> ids) { return serializeSavedSystem(systemOf(std::move(ids), "h:1")); };
  const json good = {{"systems",
                      {{"A", listOf({"a1", "a2", "a3", "a4"})}, {"B", listOf({"b1", "b2"})}, {"C", listOf({"c1"})}}},
                     {"version", 2}};
  // Indented by two like the store's own output; the damages are made from this text, and it is
  // also what mending puts back.
  const std::string goodText = good.dump(2);
  // Edits a copy, so each damage starts from the same good file and differs from it in one place.
  const auto changed = [&](const std::function<void(json&)>& edit) {
    json doc = good;
    edit(doc);
    return doc.dump(2);
  };
  // Except for the stray comma these are all valid JSON with one value of the wrong type. One such
  // value in any wall's list makes the whole file count as unreadable, so loading "A" gives
  // nothing even where the damage is in "B" or "C".
  const struct {
    const char* name;
    std::string text;
  } damages[] = {
      {"a stray comma", goodText.substr(0, goodText.rfind('}')) + ",}"},
      {"systems is a list", changed([](json& d) { d["systems"] = json::array({d["systems"]["A"]}); })},
      {"a wall's list is a number", changed([](json& d) { d["systems"]["C"] = 5; })},
      {"entries is an object", changed([](json& d) { d["systems"]["B"]["entries"] = json::object(); })},
      {"an entry is a number", changed([](json& d) { d["systems"]["A"]["entries"].push_back(5); })},
      {"fps is a text", changed([](json& d) { d["systems"]["A"]["entries"][1]["fps"] = "30"; })},
      {"a window handle is a number", changed([](json& d) { d["systems"]["B"]["entries"][0]["window"]["hwnd"] = 7; })},
      {"a group is a list", changed([](json& d) { d["systems"]["C"]["entries"][0]["crop"] = json::array(); })},
      {"cleanShutdown is a text", changed([](json& d) { d["systems"]["B"]["cleanShutdown"] = "yes"; })},
      {"an older file's entries are an object", R"({"entries": {"streamId": "a1"}})"},
  };
  const fs::path file = folders_.appFolder() / "sessions.json";
  const fs::path moved = folders_.appFolder() / "sessions.json.broken";
  for (const bool mend : {true, false}) {
    for (const auto& d : damages) {
      const std::string what = std::string(d.name) + (mend ? ", mended" : ", moved away");
      fs::remove(moved);
      std::filesystem::create_directories(folders_.appFolder());
      std::ofstream(file, std::ios::binary | std::ios::trunc) << d.text;
      // From the second round on this also shows that the list held in the round before was let go
      // once it had been written.
      EXPECT_TRUE(loadSavedSystem("A").entries.empty()) << what;
      EXPECT_FALSE(savedSourcesFileReads()) << what;
      // The save reports false but the list is not lost: the store holds it in memory, and the
      // load a few lines down returns it.
      EXPECT_FALSE(saveSavedSystem("A", systemOf({"new"}, "h:1"))) << what;
      EXPECT_FALSE(moveSavedSources("B", "D")) << what;
      EXPECT_EQ(fileText(), d.text) << what << ": written over";
      const SavedSystem held = loadSavedSystem("A");
      ASSERT_EQ(held.entries.size(), 1u) << what;
      EXPECT_EQ(held.entries[0].streamId, "new") << what;

      if (mend)
        std::ofstream(file, std::ios::binary | std::ios::trunc) << goodText;
      else
        fs::rename(file, moved);
      // This call does more than ask: when the file reads again, or is gone, it also writes the
      // held list. The file is examined right after it, with no other store call between.
      EXPECT_TRUE(savedSourcesFileReads()) << what;
      // Parses without exceptions, so a broken file fails the next check with its text instead of
      // ending the test by a throw.
      const json doc = json::parse(fileText(), nullptr, false);
      ASSERT_TRUE(doc.is_object()) << what << ": " << fileText();
      std::vector<std::string> ids;
      for (const json& e : doc["systems"]["A"]["entries"]) ids.push_back(e.value("streamId", ""));
      if (mend) {
        // The held entry comes first and a1 to a4 stay behind it, because no load ever returned
        // them and the run therefore does not know them.
        EXPECT_EQ(ids, (std::vector<std::string>{"new", "a1", "a2", "a3", "a4"})) << what;
        EXPECT_EQ(doc["systems"]["B"], good["systems"]["B"]) << what;
        EXPECT_EQ(doc["systems"]["C"], good["systems"]["C"]) << what;
      } else {
        // With the damaged file out of the way a new one is started, which holds the saved scope
        // and nothing of the other walls.
        EXPECT_EQ(ids, std::vector<std::string>{"new"}) << what;
        EXPECT_EQ(doc["systems"].size(), 1u) << what;
        EXPECT_EQ(testing::fileBytes(moved), d.text) << what << ": the file moved away is as it was";
      }
      // The next round must not find this round's file when it sets up its own damage.
      fs::remove(file);
    }
  }
}

// A save replaces the entries of its scope the run read or wrote; entries it
// never read (saved before its first reading, or by another hand) stay.
TEST_F(SavedSourceStoreTest, ASaveDropsOnlyTheEntriesTheRunKnew) {
  writeFile({{"systems",
              {{"A", serializeSavedSystem(systemOf({"a1", "a2"}))}, {"B", serializeSavedSystem(systemOf({"b1"}))}}},
             {"version", 2}});
  // Reads the ids from the file directly; loadSavedSystem would make the entries known and change
  // what the next save drops.
  const auto ids = [this](const char* scope) {
    std::vector<std::string> out;
    const json doc = fileJson();
    for (const json& e : doc["systems"][scope]["entries"]) out.push_back(e.value("streamId", ""));
    return out;
  };
  ASSERT_TRUE(saveSavedSystem("A", systemOf({"n", "m"})));
  EXPECT_EQ(ids("A"), (std::vector<std::string>{"n", "m", "a1", "a2"})) << "not read yet: kept";
  ASSERT_TRUE(saveSavedSystem("A", systemOf({"n"})));
  EXPECT_EQ(ids("A"), (std::vector<std::string>{"n", "a1", "a2"})) << "its own m dropped";
  // The load is the step under test here: it returns n, a1 and a2, and from then on the run knows
  // all three, so the same save that kept a1 and a2 before now drops them.
  EXPECT_EQ(loadSavedSystem("A").entries.size(), 3u);
  ASSERT_TRUE(saveSavedSystem("A", systemOf({"n"})));
  EXPECT_EQ(ids("A"), std::vector<std::string>{"n"}) << "read: replaced";
  EXPECT_EQ(ids("B"), std::vector<std::string>{"b1"});
}

// A file nested far deeper than the store writes (a value 300,000 levels
// down another scope) does not read: no list, nothing written over it, and
// the run's save held for it. Reading it whole would take a stack frame per level.
TEST_F(SavedSourceStoreTest, AFileNestedFarDeeperThanAnyWrittenHoldsNoList) {
  std::filesystem::create_directories(folders_.appFolder());
  // The brackets are balanced and the entries list is valid, so the depth alone is what keeps this
  // file from being read.
  const std::string deep = R"({"systems":{"other":{"entries":[],"deep":)" + std::string(300000, '[') +
                           std::string(300000, ']') + R"(}},"version":2})";
  std::ofstream(folders_.appFolder() / "sessions.json", std::ios::binary) << deep;
  EXPECT_TRUE(loadSavedSystem("other").entries.empty());
  EXPECT_FALSE(savedSourcesFileReads());
  EXPECT_FALSE(saveSavedSystem("local", systemOf({"new"})));
  EXPECT_EQ(fileText(), deep);
  // The list comes from memory, as the file still has no "local" scope.
  ASSERT_EQ(loadSavedSystem("local").entries.size(), 1u);
  EXPECT_EQ(loadSavedSystem("local").entries[0].streamId, "new");
}

TEST_F(SavedSourceStoreTest, ScopesAreKeptApart) {
  ASSERT_TRUE(saveSavedSystem("A", systemOf({"a1", "a2"})));
  ASSERT_TRUE(saveSavedSystem("B", systemOf({"b1"})));
  // a1 and a2 were written by this run, so the second save of A replaces them, and B must come
  // through untouched.
  ASSERT_TRUE(saveSavedSystem("A", systemOf({"a3"})));
  ASSERT_EQ(loadSavedSystem("B").entries.size(), 1u);
  EXPECT_EQ(loadSavedSystem("B").entries[0].streamId, "b1");
  ASSERT_EQ(loadSavedSystem("A").entries.size(), 1u);
  EXPECT_EQ(loadSavedSystem("A").entries[0].streamId, "a3");
  // An empty scope name is refused and leaves no key behind, so the count stays at two.
  EXPECT_FALSE(saveSavedSystem("", systemOf({"x"})));
  EXPECT_EQ(fileJson()["systems"].size(), 2u);
}

TEST_F(SavedSourceStoreTest, AListMovesOnlyToAScopeWithoutEntries) {
  // Writes the file afresh for each case, with the source list under a host scope and the target
  // as given; a null target means that S1 is not in the file at all.
  const auto prepare = [this](const json& target) {
    json systems = {{"host:10.0.0.5:8443", serializeSavedSystem(systemOf({"m"}))}};
    if (!target.is_null()) systems["S1"] = target;
    writeFile({{"systems", systems}, {"version", 2}, {"keep", true}});
  };
  const struct {
    const char* name;
    json target;
    bool moves;
  } cases[] = {
      {"absent", nullptr, true},
      // A file holding a list that is not a list does not read: nothing moves.
      {"not an object", 5, false},
      {"no entries", json::object(), true},
      {"empty entries", {{"entries", json::array()}}, true},
      {"one entry", serializeSavedSystem(systemOf({"t"})), false},
  };
  for (const auto& c : cases) {
    prepare(c.target);
    const std::string before = fileText();
    EXPECT_EQ(moveSavedSources("host:10.0.0.5:8443", "S1"), c.moves) << c.name;
    const json doc = fileJson();
    // The file of this case does not read for the store, so it is compared byte by byte; its S1 is
    // a number and has no entries to look into.
    if (c.target == 5) {
      EXPECT_EQ(fileText(), before) << c.name;
    } else if (c.moves) {
      EXPECT_EQ(doc["systems"].count("host:10.0.0.5:8443"), 0u) << c.name;
      EXPECT_EQ(doc["systems"]["S1"]["entries"][0]["streamId"], "m") << c.name;
      EXPECT_EQ(doc["keep"], true) << "other top-level keys stay";
    } else {
      // A target that has an entry keeps its own list; the move neither replaces nor merges it.
      EXPECT_EQ(doc["systems"]["S1"]["entries"][0]["streamId"], "t") << c.name;
    }
  }
  // The source list is there and S1 is free, so each refusal below is due to the names: the same
  // scope twice, a source that does not exist, and an empty one.
  prepare(nullptr);
  EXPECT_FALSE(moveSavedSources("host:10.0.0.5:8443", "host:10.0.0.5:8443"));
  EXPECT_FALSE(moveSavedSources("absent", "S1"));
  EXPECT_FALSE(moveSavedSources("", "S1"));
}

TEST_F(SavedSourceStoreTest, ScopesOfTheSameHostThatHoldEntries) {
  SavedSystem empty;
  empty.hostHint = "10.0.0.5:8443";
  ASSERT_TRUE(saveSavedSystem("S1", systemOf({"a", "b"}, "10.0.0.5:8443")));
  ASSERT_TRUE(saveSavedSystem("S2", systemOf({"c"}, "10.0.0.5:8443")));
  ASSERT_TRUE(saveSavedSystem("S3", empty));
  ASSERT_TRUE(saveSavedSystem("S4", systemOf({"d"}, "10.0.0.9:8443")));
  // S2 is left out as the scope that asks, S3 because it has no entries and S4 because its host
  // differs, which leaves S1.
  EXPECT_EQ(savedScopesForHost("10.0.0.5:8443", "S2"), std::vector<std::string>{"S1"});
  EXPECT_TRUE(savedScopesForHost("", "S2").empty());
}

// Without one lock across read-modify-write, two writers that read the same
// old file each write back only their own scope.
TEST_F(SavedSourceStoreTest, ConcurrentWritersNeverLoseEachOthersScopes) {
  constexpr int kWriters = 6;
  constexpr int kRounds = 15;
  std::vector<std::thread> writers;
  // Each writer has a scope to itself, so a scope that is missing at the end was overwritten by
  // another writer's older copy of the file.
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([w] {
      for (int round = 0; round < kRounds; ++round)
        saveSavedSystem("scope-" + std::to_string(w),
                        systemOf({std::to_string(round)}, std::to_string(w)));
    });
  for (auto& t : writers) t.join();
  const json doc = fileJson();
  ASSERT_EQ(doc["systems"].size(), static_cast<std::size_t>(kWriters)) << doc.dump();
  // The last round wins within a scope: each list must hold the single entry "14".
  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(loadSavedSystem("scope-" + std::to_string(w)).entries.at(0).streamId,
              std::to_string(kRounds - 1));
}

// A writer killed at any moment leaves the old or the new file, never a
// part of one and never none.
TEST_F(SavedSourceStoreTest, AWriterKilledMidSaveLeavesTheOldOrTheNewFile) {
  // Lists large enough that a kill often lands inside a write.
  std::vector<std::string> many(150);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = "stream-" + std::to_string(i);
  // The two lists differ in their hint alone, which tells afterwards which save the file holds.
  const SavedSystem first = systemOf(many, "first");
  const SavedSystem second = systemOf(many, "second");
  // There has to be a whole file before the first kill, or a child that is killed before its first
  // save would leave none.
  ASSERT_TRUE(saveSavedSystem("S", first));
  // A fixed seed gives the same delays in every run; where a kill lands inside a save still varies
  // with the machine.
  std::mt19937 random(12345);
  std::set<std::string> seen;
  for (int round = 0; round < 16; ++round) {
    // SIGKILL ends a whole process, so the writer has to be a process of its own and not a thread.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no way out, so the child cannot return into the test framework and run the
      // remaining tests a second time.
      for (int i = 0;; ++i) saveSavedSystem("S", i % 2 ? first : second);
    }
    // Waits 20 to 619 ms, so that kills fall at different points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 600));
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure it is gone before the file is read, and leaves no zombie
    // behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    const json doc = json::parse(fileText(), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << "round " << round << ": the file is not whole";
    const SavedSystem now = loadSavedSystem("S");
    EXPECT_TRUE(now.hostHint == "first" || now.hostHint == "second") << now.hostHint;
    // The hint alone could come from a file cut short further on; all 150 entries show that the
    // list is whole.
    EXPECT_EQ(now.entries.size(), many.size());
    seen.insert(now.hostHint);
  }
}

}  // namespace
}  // namespace halvit
