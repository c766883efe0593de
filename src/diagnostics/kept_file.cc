/*
 * Reads and writes kept JSON files through one registry, which remembers by path the files that
 * did not read and the changes waiting for them. Each public call with a path takes the registry's
 * lock and goes through readLocked, which reads the file, applies the owner's check, and either
 * lists the problem or writes out what was held. An update builds on that reading: it holds its
 * change if the file is damaged, and otherwise edits the document and replaces the file.
 */
#include "diagnostics/kept_file.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "diagnostics/page_text.h"
#include "diagnostics/printable_text.h"

namespace halvit {
namespace {

using json = nlohmann::json;
using State = JsonFileRead::State;

struct Held {
  std::string key;
  // Outlives the call that gave it and may run on several readings, so whatever it captures must
  // stay valid until then.
  KeptJsonChange change;
};

// What is known of one kept file beyond its bytes; gone once it reads and
// holds nothing.
struct Entry {
  std::string problem;     // empty: it read at its last reading
  UiText reason;           // the problem as the page words it
  std::uint64_t found = 0;  // when the problem was first found, in order
  std::vector<Held> held;  // in the order first held
  // Used by readings that bring no check of their own, as those of recheckKeptFiles do.
  KeptJsonCheck check;
};

struct Registry {
  // Not recursive, and held across checks and changes: these callbacks must not call back into
  // this file's public functions.
  std::mutex mutex;
  std::map<std::string, Entry> entries;  // by path
  std::uint64_t order = 0;
};

Registry& registry() {
  static Registry r;
  return r;
}

struct Reading {
  KeptJsonFile file;
  bool changed = false;
};

// The file as read now, under the registry's lock. A file that reads again
// (or is gone) first gets what was held for it.
Reading readLocked(Registry& r, const std::string& path, const KeptJsonCheck& given) {
  Reading out;
  const auto found = r.entries.find(path);
  // The caller's check wins over the one kept with the entry; with neither, this is the empty
  // `given` and no check runs.
  const KeptJsonCheck& check = given ? given : found != r.entries.end() ? found->second.check : given;
  json doc;
  const JsonFileRead read = readJsonObjectFile(path, doc);
  out.file.state = read.state;
  out.file.problem = read.problem;
  out.file.reason = read.reason;
  if (read.state == State::object && check)
    if (KeptJsonProblem why = check(doc); !why.empty()) {
      out.file.state = State::damaged;
      out.file.problem = std::move(why.text);
      out.file.reason = std::move(why.reason);
      out.file.reason.vars["path"] = printableText(path);
    }
  if (out.file.state == State::damaged) {
    Entry& e = r.entries[path];
    if (given) e.check = given;
    if (e.problem != out.file.problem) {
      // The number is given only when a problem first appears, so a file whose problem turns into
      // another keeps its place in the list.
      if (e.problem.empty()) e.found = ++r.order;
      e.problem = out.file.problem;
      e.reason = out.file.reason;
      out.changed = true;
    }
    // The run sees what it wrote, not what it could not read.
    for (const Held& h : e.held) h.change(out.file.doc);
    return out;
  }
  if (read.state == State::object) out.file.doc = std::move(doc);
  // No entry means no listed problem and nothing held, so the plain reading is the whole answer.
  if (found == r.entries.end()) return out;
  Entry& e = found->second;
  if (!e.problem.empty()) {
    e.problem.clear();
    e.reason.clear();
    out.changed = true;
  }
  if (!e.held.empty()) {
    json next = out.file.doc;
    bool write = false;
    // The change is called before `write` is looked at; the other way round, the first true would
    // skip the changes after it.
    for (const Held& h : e.held) write = h.change(next) || write;
    std::string failure;
    if (!write || writeJsonFileAtomic(path, next, failure)) {
      e.held.clear();
      out.changed = true;
      // A missing file exists once this write has succeeded.
      if (write) out.file.state = State::object;
    }
    // A failed write keeps them held for the next reading; the run still
    // sees them.
    out.file.doc = std::move(next);
  }
  // Comes last because `e` refers into the entry. After a failed write the entry stays, with no
  // problem but with its changes, so recheckKeptFiles tries again.
  if (e.held.empty()) r.entries.erase(found);
  return out;
}

}  // namespace

bool isJsonKind(const json& value, JsonKind kind) {
  switch (kind) {
    case JsonKind::text: return value.is_string();
    case JsonKind::whole:
      // The library counts unsigned numbers as integers too, so those past the signed 64-bit range
      // are refused here: 9223372036854775807 passes, 9223372036854775808 does not.
      return value.is_number_integer() && (!value.is_number_unsigned() || value.get<std::uint64_t>() <= INT64_MAX);
    case JsonKind::flag: return value.is_boolean();
    case JsonKind::object: return value.is_object();
    case JsonKind::list: return value.is_array();
  }
  return false;
}

KeptJsonProblem notOfKind(const std::string& member, JsonKind kind) {
  const char* words = "";
  const char* page = "";
  switch (kind) {
    case JsonKind::text:
      words = " is not a text";
      page = pageText("In {path}, {member} is not a text");
      break;
    case JsonKind::whole:
      words = " is not a whole number";
      page = pageText("In {path}, {member} is not a whole number");
      break;
    case JsonKind::flag:
      words = " is not true or false";
      page = pageText("In {path}, {member} is not true or false");
      break;
    case JsonKind::object:
      words = " is not an object";
      page = pageText("In {path}, {member} is not an object");
      break;
    case JsonKind::list:
      words = " is not a list";
      page = pageText("In {path}, {member} is not a list");
      break;
  }
  // The log gets the member's name whole, the page a printable excerpt; {path} stays open until
  // readLocked fills it in.
  return {member + words, UiText(page, {{"member", printableText(textExcerpt(member, 120))}})};
}

KeptJsonFile readKeptJsonFile(const std::string& path, const KeptJsonCheck& check) {
  if (path.empty()) return {};
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return readLocked(r, path, check).file;
}

KeptWrite updateKeptJsonFile(const std::string& path, const std::string& key, const KeptJsonChange& change,
                             const KeptJsonCheck& check, std::string* failure) {
  if (failure) failure->clear();
  if (path.empty()) {
    if (failure) *failure = "no path";
    return KeptWrite::failed;
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  Reading reading = readLocked(r, path, check);
  if (reading.file.state == State::damaged) {
    std::vector<Held>& held = r.entries[path].held;
    const auto same = std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.key == key; });
    // Replacing in place keeps the change's turn among the held ones; a new key goes last.
    if (same != held.end())
      same->change = change;
    else
      held.push_back({key, change});
    return KeptWrite::held;
  }
  // Already includes any held changes that readLocked applied, whether or not their write
  // succeeded.
  json next = std::move(reading.file.doc);
  if (!change(next)) return KeptWrite::unchanged;
  std::string why;
  if (!writeJsonFileAtomic(path, next, why)) {
    if (failure) *failure = why;
    return KeptWrite::failed;
  }
  // What a failed earlier write kept held is in `next` too.
  if (const auto e = r.entries.find(path); e != r.entries.end()) {
    e->second.held.clear();
    if (e->second.problem.empty()) r.entries.erase(e);
  }
  return KeptWrite::written;
}

std::vector<KeptFileProblem> keptFileProblems() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::pair<std::uint64_t, KeptFileProblem>> found;
  for (const auto& [path, e] : r.entries)
    if (!e.problem.empty()) found.push_back({e.found, {path, e.problem, e.reason}});
  // The map runs in path order, so the order of finding has to be restored.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<KeptFileProblem> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

bool recheckKeptFiles() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The paths are copied first because readLocked may erase entries, which would break a loop over
  // the map itself.
  std::vector<std::string> paths;
  for (const auto& [path, e] : r.entries) paths.push_back(path);
  bool changed = false;
  // The reading stands before `|| changed` so that every file is read even after one has changed.
  for (const std::string& path : paths) changed = readLocked(r, path, {}).changed || changed;
  return changed;
}

}  // namespace halvit
