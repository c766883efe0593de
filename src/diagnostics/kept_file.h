#pragma once
// The JSON files the program keeps for the user besides its settings: the
// saved sources, the client's identity, the window's placement. A file that
// does not read is never written over. It is listed, with what is wrong,
// until it reads again or is gone; what the run writes to it meanwhile is
// held in memory, is what the run reads back, and is written once the file
// reads again (over what the user mended) or is gone (moved away).
//
// Every read and write of such a file goes through here, under one
// process-wide lock, so a write is always decided on a reading of the file
// made under that same lock. Any thread may call these.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/json_file.h"
#include "diagnostics/ui_text.h"

namespace halvit {

// A kept file as the run sees it.
struct KeptJsonFile {
  JsonFileRead::State state = JsonFileRead::State::missing;  // on disk
  std::string problem;  // with `damaged`: what is wrong, as the reader said it
  UiText reason;        // with `damaged`: the same with the file's path, as the page words it
  // What the file holds (nothing while it is missing or damaged), with the
  // changes held for it applied.
  nlohmann::json doc = nlohmann::json::object();
};

// One change to a kept file: edits `doc` (the file's object; an empty one
// while the file is missing or damaged) in place. False when the file needs
// no writing for it. A held change runs again over the file as it is found
// when it reads again, so it must hold for any object it is given.
using KeptJsonChange = std::function<bool(nlohmann::json& doc)>;
// What keeps an object that parses from reading as its owner's file (a
// member of the wrong kind); empty when it reads. Such a file is damaged
// like one that does not parse.
struct KeptJsonProblem {
  std::string text;  // for the log: "systems[\"A\"].entries[0].fps is not a whole number"
  UiText reason;     // the page's words; the reader fills in {path}
  bool empty() const { return text.empty(); }
};
using KeptJsonCheck = std::function<KeptJsonProblem(const nlohmann::json& doc)>;

// The kinds of value the program writes in its files.
enum class JsonKind { text, whole, flag, object, list };
bool isJsonKind(const nlohmann::json& value, JsonKind kind);
// `member` (as its file names it: "w", "entries[0].fps") holds a value of
// another kind than `kind`.
KeptJsonProblem notOfKind(const std::string& member, JsonKind kind);

enum class KeptWrite {
  written,    // the file holds the change
  unchanged,  // the change asked for no writing
  held,       // the file does not read: the change waits in memory
  failed,     // the write failed; the file is as it was
};

// Reads `path`; held changes are written first when it reads again or is
// gone. `check` is kept for the file's later readings.
KeptJsonFile readKeptJsonFile(const std::string& path, const KeptJsonCheck& check = {});
// Reads `path`, applies the changes held for it and `change`, and writes
// the result, unless the file does not read: then `change` is held, in
// place of an earlier held change of the same `key`. `failure` says why a
// write failed.
KeptWrite updateKeptJsonFile(const std::string& path, const std::string& key, const KeptJsonChange& change,
                             const KeptJsonCheck& check = {}, std::string* failure = nullptr);

struct KeptFileProblem {
  std::string path;
  std::string problem;
  UiText reason;  // the same with the path, as the page words it
};
// The kept files that did not read at their last reading, in the order
// they were found so.
std::vector<KeptFileProblem> keptFileProblems();
// Reads again each kept file that is listed or holds changes. True when
// anything changed: a problem went, came or changed, or held changes were
// written.
bool recheckKeptFiles();

}  // namespace halvit
