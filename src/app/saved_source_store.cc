/*
 * Keeps the lists of saved captures in one JSON file, a record per scope, and converts entries
 * between JSON, SavedSource and SourceOptions. A read passes the shape check, picks the scope's
 * record and parses it; a save or move hands a change callback to updateKeptJsonFile, which
 * applies it to the document. File access runs under the store mutex, and the known-ids mutex is
 * taken inside it. Load a scope before saving it: a save can drop only entries whose ids this run
 * has read or written, and merges the others back in.
 */
#include "app/saved_source_store.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "diagnostics/app_data.h"
#include "diagnostics/cert_pin_store.h"
#include "diagnostics/kept_file.h"
#include "diagnostics/log.h"
#include "wall/json_fields.h"

namespace halvit {
namespace {

namespace jf = json_fields;
using json = nlohmann::json;

// Written by a save or a move. The readers here recognize an older file by its missing "systems"
// object, not by this number.
constexpr int kFileVersion = 2;

// Held across every read-modify-write of the file: without it two writers
// that read the same old file would each write back only their own change.
std::mutex& storeMutex() {
  // A function-local static is built on first use, and the language makes that first use
  // thread-safe.
  static std::mutex mutex;
  return mutex;
}

// Handles are stored as text in a form parseHandle reads back: 255 becomes "0xff". A 64-bit value
// needs at most 18 characters and the terminator, so the buffer cannot be too short.
std::string hexHandle(std::uint64_t handle) {
  char text[40];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(handle));
  return text;
}

// "0x" hexadecimal, a leading "0" octal, else decimal; not a number gives 0.
std::uint64_t parseHandle(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "0x1f" gives 31, "017" gives 15 and "17" gives 17.
  // Text after the digits is ignored, and a value too large becomes the largest unsigned long
  // long.
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // strtoull leaves end at the start when it converted nothing, which tells "no number" from the
  // parsed digits.
  if (end == text.c_str()) return 0;
  return value;
}

// A nested group is read only when its key holds an object.
const json* group(const json& value, const char* key) {
  const auto it = value.find(key);
  // The pointer refers into the caller's document, so it may be used only while that document
  // lives unchanged.
  return it != value.end() && it->is_object() ? &*it : nullptr;
}

// Tells the layout with one record per scope from the older one, where the root itself is the only
// list.
bool hasSystems(const json& doc) {
  if (!doc.is_object()) return false;
  const auto it = doc.find("systems");
  return it != doc.end() && it->is_object();
}

// An empty list counts as no entries, so moveSavedSources may replace such a record and
// savedScopesForHost passes over it.
bool hasEntries(const json& record) {
  if (!record.is_object()) return false;
  const auto it = record.find("entries");
  return it != record.end() && it->is_array() && !it->empty();
}

// The kind of JSON value the store writes, per member; an object's members
// are checked in turn.
using Kind = JsonKind;

// One row of the tables that membersProblem walks: a member's key, the kind it must have and, for
// an object, the table of its own members. The nested pointer stays valid because each table is a
// static that lives for the whole run.
struct Member {
  const char* key;
  Kind kind;
  const std::vector<Member>* group = nullptr;
};

// The tables are function statics rather than globals so that entryMembers, which takes the
// address of this one, always finds it built.
const std::vector<Member>& cropMembers() {
  static const std::vector<Member> m = {{"x", Kind::whole}, {"y", Kind::whole},    {"w", Kind::whole},
                                        {"h", Kind::whole}, {"refW", Kind::whole}, {"refH", Kind::whole}};
  return m;
}
const std::vector<Member>& deviceModeMembers() {
  static const std::vector<Member> m = {
      {"w", Kind::whole}, {"h", Kind::whole}, {"fps", Kind::whole}, {"format", Kind::text}};
  return m;
}
const std::vector<Member>& syntheticMembers() {
  static const std::vector<Member> m = {
      {"index", Kind::whole},      {"w", Kind::whole},    {"h", Kind::whole},
      {"audio", Kind::text},       {"file", Kind::text},  {"passthrough", Kind::flag},
      {"kbps", Kind::whole},       {"linkFallback", Kind::flag}, {"linkKbps", Kind::whole}};
  return m;
}
// hwnd is text here because hexHandle writes it as a string.
const std::vector<Member>& windowMembers() {
  static const std::vector<Member> m = {{"title", Kind::text}, {"hwnd", Kind::text}, {"x", Kind::whole},
                                        {"y", Kind::whole},     {"w", Kind::whole},    {"h", Kind::whole},
                                        {"process", Kind::text}};
  return m;
}
// Has to keep step with serializeSavedSource and parseSavedSource. A member missing here is not
// checked, so a value of the wrong kind in it would go unreported.
const std::vector<Member>& entryMembers() {
  static const std::vector<Member> m = {
      {"streamId", Kind::text},
      {"kind", Kind::text},
      {"label", Kind::text},
      {"fps", Kind::whole},
      {"cursor", Kind::flag},
      {"maxBitrateKbps", Kind::whole},
      {"maxFps", Kind::whole},
      {"crop", Kind::object, &cropMembers()},
      {"disconnected", Kind::flag},
      {"codec", Kind::text},
      {"encoder", Kind::text},
      {"audio", Kind::flag},
      {"audioSource", Kind::text},
      {"displayIndex", Kind::whole},
      {"displayName", Kind::text},
      {"deviceId", Kind::text},
      {"deviceMode", Kind::object, &deviceModeMembers()},
      {"synthetic", Kind::object, &syntheticMembers()},
      {"window", Kind::object, &windowMembers()},
      {"createdAt", Kind::whole},
      {"missing", Kind::flag},
      {"pendingConnect", Kind::flag},
  };
  return m;
}
// "entries" is absent from this table because systemProblem checks the list and its items itself.
const std::vector<Member>& systemMembers() {
  static const std::vector<Member> m = {{"cleanShutdown", Kind::flag}, {"hostHint", Kind::text}};
  return m;
}

// A member name as the problem text shows it: cut, quoted; the page and the
// log escape the rest.
std::string quoted(const std::string& key) { return json(key.substr(0, 64)).dump(-1, ' ', false, json::error_handler_t::replace); }

// Returns the first problem found, or an empty one. The path grows with each nested table, so a
// wrong value is named like systems["local"].entries[2].crop.refW.
KeptJsonProblem membersProblem(const json& object, const std::vector<Member>& members, const std::string& at) {
  for (const Member& m : members) {
    const auto it = object.find(m.key);
    // An absent member is no problem, since the parser gives it a default; members the table does
    // not name are not looked at.
    if (it == object.end()) continue;
    if (!isJsonKind(*it, m.kind)) return notOfKind(at + "." + m.key, m.kind);
    // The kind check before this has made sure the value is an object, which the nested call
    // relies on.
    if (m.group)
      if (KeptJsonProblem why = membersProblem(*it, *m.group, at + "." + m.key); !why.empty()) return why;
  }
  return {};
}

// Checks one scope's record, or the whole root of an older file. A record without "entries" passes
// and later reads as an empty list.
KeptJsonProblem systemProblem(const json& record, const std::string& at) {
  if (!record.is_object()) return notOfKind(at, Kind::object);
  if (KeptJsonProblem why = membersProblem(record, systemMembers(), at); !why.empty()) return why;
  const auto entries = record.find("entries");
  if (entries == record.end()) return {};
  if (!entries->is_array()) return notOfKind(at + ".entries", Kind::list);
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const std::string entryAt = at + ".entries[" + std::to_string(i) + "]";
    // parseSavedSystem skips an item that is not an object, and the merge in saveSavedSystem does
    // not keep one either, so it has to be reported here or the next save would lose it.
    if (!(*entries)[i].is_object()) return notOfKind(entryAt, Kind::object);
    if (KeptJsonProblem why = membersProblem((*entries)[i], entryMembers(), entryAt); !why.empty()) return why;
  }
  return {};
}

// Where the file is not what this store writes: a list it would read as
// empty, or a value it would read as its default, would be written over.
KeptJsonProblem sessionsShapeProblem(const json& doc) {
  // On a root that is not an object, find also gives end(), so systemProblem reports the wrong
  // kind of root.
  const auto systems = doc.find("systems");
  if (systems == doc.end()) return systemProblem(doc, "the list");  // an older file: one list
  if (!systems->is_object()) return notOfKind("systems", Kind::object);
  for (const auto& [scope, record] : systems->items())
    if (KeptJsonProblem why = systemProblem(record, "systems[" + quoted(scope) + "]"); !why.empty()) return why;
  return {};
}

// The stream ids this run knows of, per file and scope: read from the file or
// written to it by this run. A save drops only entries the run knows of; any
// other entry of the scope in the file (one the run could not read, or one
// saved before the run's first reading of its list) stays.
struct KnownIds {
  std::mutex mutex;  // taken last, under any other lock
  // Keyed by path and scope together, so an id known in one scope does not allow dropping the same
  // id from another.
  std::map<std::pair<std::string, std::string>, std::set<std::string>> ids;
};
KnownIds& knownIds() {
  static KnownIds k;
  return k;
}
// Ids are only ever added. An entry the run has seen and later leaves out of a save is therefore
// taken as removed on purpose.
void noteKnown(const std::string& path, const std::string& scope, const json& entries) {
  if (!entries.is_array()) return;
  KnownIds& k = knownIds();
  std::lock_guard<std::mutex> lock(k.mutex);
  auto& ids = k.ids[{path, scope}];
  for (const json& e : entries) ids.insert(jf::text(e, "streamId"));
}
bool isKnown(const std::string& path, const std::string& scope, const std::string& id) {
  KnownIds& k = knownIds();
  std::lock_guard<std::mutex> lock(k.mutex);
  // Uses find rather than the index operator, so asking about a scope does not create an empty set
  // for it.
  const auto it = k.ids.find({path, scope});
  return it != k.ids.end() && it->second.count(id);
}

// The scope's record as the file holds it, for an older file the one list.
const json* recordOf(const json& doc, const std::string& scope) {
  if (!doc.is_object()) return nullptr;
  // In an older file the scope plays no part: the single list answers for whichever scope is
  // asked.
  if (!hasSystems(doc)) return doc.contains("entries") ? &doc : nullptr;
  // The index operator on a const document requires the key to exist, which hasSystems has just
  // established.
  const json& systems = doc["systems"];
  const auto it = systems.find(scope);
  return it != systems.end() && it->is_object() ? &*it : nullptr;
}

// Wall-clock seconds since the Unix epoch, because createdAt is compared with values saved by
// earlier runs when a restore sorts its entries; a steady clock would not compare across restarts.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Builds the scope of a wall known only by its address: host "wall" and port 8080 give
// "host:wall:8080", provided canonicalHost leaves the name as it is. isSystemIdScope depends on
// the "host:" prefix.
std::string addressScope(const std::string& host, int port) {
  return "host:" + canonicalHost(host) + ":" + std::to_string(port);
}

bool isSystemIdScope(const std::string& scope) {
  // rfind with position 0 tests the prefix alone. An empty scope, "local" and "host:wall:8080"
  // give false; any other text is taken as a system id.
  return !scope.empty() && scope != "local" && scope.rfind("host:", 0) != 0;
}

std::string sessionsFilePath() {
  const std::string folder = appDataDir();
  // Without a data folder the path is empty; loadSavedSystem then gives an empty system, and saves
  // and moves return false.
  if (folder.empty()) return {};
  return folder + "/sessions.json";
}

// Never fails: a missing member takes its default, and a value that is not an object gives a
// default SavedSource. Where the struct's own value is passed as the fallback, the default is set
// in the struct and not here.
SavedSource parseSavedSource(const json& v) {
  SavedSource s;
  if (!v.is_object()) return s;
  s.streamId = jf::text(v, "streamId");
  s.kind = jf::text(v, "kind", s.kind);
  s.label = jf::text(v, "label");
  s.fps = jf::integer(v, "fps", s.fps);
  s.cursor = jf::flag(v, "cursor", s.cursor);
  s.maxBitrateKbps = jf::integer(v, "maxBitrateKbps", 0);
  s.maxFps = jf::integer(v, "maxFps", 0);
  if (const json* c = group(v, "crop")) {
    s.crop.x = jf::integer(*c, "x", 0);
    s.crop.y = jf::integer(*c, "y", 0);
    s.crop.w = jf::integer(*c, "w", 0);
    s.crop.h = jf::integer(*c, "h", 0);
    s.crop.refW = jf::integer(*c, "refW", 0);
    s.crop.refH = jf::integer(*c, "refH", 0);
  }
  s.disconnected = jf::flag(v, "disconnected", false);
  s.codec = jf::text(v, "codec");
  s.encoder = jf::text(v, "encoder");
  s.audio = jf::flag(v, "audio", s.audio);
  s.audioSource = jf::text(v, "audioSource");
  s.displayIndex = jf::integer(v, "displayIndex", 0);
  s.displayName = jf::text(v, "displayName");
  s.deviceId = jf::text(v, "deviceId");
  if (const json* m = group(v, "deviceMode")) {
    s.deviceMode.w = jf::integer(*m, "w", 0);
    s.deviceMode.h = jf::integer(*m, "h", 0);
    s.deviceMode.fps = jf::integer(*m, "fps", 0);
    s.deviceMode.format = jf::text(*m, "format");
  }
  if (const json* g = group(v, "synthetic")) {
    SavedSynthetic& y = s.synthetic;
    // Index and size keep the struct's defaults when missing, unlike the bit rates below, which
    // fall back to 0.
    y.index = jf::integer(*g, "index", y.index);
    y.w = jf::integer(*g, "w", y.w);
    y.h = jf::integer(*g, "h", y.h);
    y.audio = jf::text(*g, "audio");
    y.file = jf::text(*g, "file");
    y.passthrough = jf::flag(*g, "passthrough", false);
    y.kbps = jf::integer(*g, "kbps", 0);
    y.linkFallback = jf::flag(*g, "linkFallback", false);
    y.linkKbps = jf::integer(*g, "linkKbps", 0);
  }
  if (const json* w = group(v, "window")) {
    s.window.title = jf::text(*w, "title");
    // The fallback "0x0" parses to 0, the same result as text that holds no number.
    s.window.hwnd = parseHandle(jf::text(*w, "hwnd", "0x0"));
    s.window.x = jf::integer(*w, "x", 0);
    s.window.y = jf::integer(*w, "y", 0);
    s.window.w = jf::integer(*w, "w", 0);
    s.window.h = jf::integer(*w, "h", 0);
    s.window.process = jf::text(*w, "process");
  }
  // Read as 64 bits, since seconds since the epoch outgrow a 32-bit int in 2038.
  s.createdAt = jf::integer64(v, "createdAt", 0);
  s.missing = jf::flag(v, "missing", false);
  s.pendingConnect = jf::flag(v, "pendingConnect", false);
  return s;
}

// Writes all groups whatever the kind, so a display's entry also carries device, synthetic and
// window groups with whatever values the struct holds. Keys and value kinds must match
// parseSavedSource and the member tables, or the next read reports the file as damaged or loses
// the value.
json serializeSavedSource(const SavedSource& s) {
  const SavedSynthetic& y = s.synthetic;
  return {
      {"streamId", s.streamId},
      {"kind", s.kind},
      {"label", s.label},
      {"fps", s.fps},
      {"cursor", s.cursor},
      {"maxBitrateKbps", s.maxBitrateKbps},
      {"maxFps", s.maxFps},
      {"crop",
       {{"x", s.crop.x},
        {"y", s.crop.y},
        {"w", s.crop.w},
        {"h", s.crop.h},
        {"refW", s.crop.refW},
        {"refH", s.crop.refH}}},
      {"disconnected", s.disconnected},
      {"codec", s.codec},
      {"encoder", s.encoder},
      {"audio", s.audio},
      {"audioSource", s.audioSource},
      {"displayIndex", s.displayIndex},
      {"displayName", s.displayName},
      {"deviceId", s.deviceId},
      {"deviceMode",
       {{"w", s.deviceMode.w},
        {"h", s.deviceMode.h},
        {"fps", s.deviceMode.fps},
        {"format", s.deviceMode.format}}},
      {"synthetic",
       {{"index", y.index},
        {"w", y.w},
        {"h", y.h},
        {"audio", y.audio},
        {"file", y.file},
        {"passthrough", y.passthrough},
        {"kbps", y.kbps},
        {"linkFallback", y.linkFallback},
        {"linkKbps", y.linkKbps}}},
      {"window",
       {{"title", s.window.title},
        {"hwnd", hexHandle(s.window.hwnd)},
        {"x", s.window.x},
        {"y", s.window.y},
        {"w", s.window.w},
        {"h", s.window.h},
        {"process", s.window.process}}},
      {"createdAt", s.createdAt},
      {"missing", s.missing},
      {"pendingConnect", s.pendingConnect},
  };
}

SavedSystem parseSavedSystem(const json& v) {
  SavedSystem system;
  if (!v.is_object()) return system;
  // A record without the flag counts as cleanly ended, so a restore does not announce a crash that
  // nothing in the file shows.
  system.cleanShutdown = jf::flag(v, "cleanShutdown", true);
  system.hostHint = jf::text(v, "hostHint");
  const auto it = v.find("entries");
  if (it != v.end() && it->is_array())
    for (const json& entry : *it)
      if (entry.is_object()) system.entries.push_back(parseSavedSource(entry));
  return system;
}

json serializeSavedSystem(const SavedSystem& system) {
  // Starts as an explicit array because a default json value is null, which the shape check would
  // refuse as "entries" when there are no sources.
  json entries = json::array();
  for (const SavedSource& s : system.entries) entries.push_back(serializeSavedSource(s));
  return {{"cleanShutdown", system.cleanShutdown},
          {"entries", std::move(entries)},
          {"hostHint", system.hostHint}};
}

bool savedSourcesFileReads() {
  const std::string path = sessionsFilePath();
  std::lock_guard<std::mutex> lock(storeMutex());
  // Only the damaged state gives false. moveSavedSources is stricter and goes on only when the
  // state is object.
  return readKeptJsonFile(path, sessionsShapeProblem).state != JsonFileRead::State::damaged;
}

SavedSystem loadSavedSystem(const std::string& scope) {
  const std::string path = sessionsFilePath();
  if (path.empty()) return {};
  std::lock_guard<std::mutex> lock(storeMutex());
  const KeptJsonFile file = readKeptJsonFile(path, sessionsShapeProblem);
  // The record points into file.doc, so file has to stay alive until parseSavedSystem has copied
  // the values out.
  const json* record = recordOf(file.doc, scope);
  // What the run could not read stays unknown to it: its saves keep it.
  if (file.state != JsonFileRead::State::damaged && record) noteKnown(path, scope, record->value("entries", json()));
  return record ? parseSavedSystem(*record) : SavedSystem{};
}

// Counts without noting the ids as known, so asking for the number does not entitle a later save
// to drop those entries.
std::size_t savedEntryCount(const std::string& scope) {
  const std::string path = sessionsFilePath();
  if (path.empty()) return 0;
  std::lock_guard<std::mutex> lock(storeMutex());
  const KeptJsonFile file = readKeptJsonFile(path, sessionsShapeProblem);
  const json* record = recordOf(file.doc, scope);
  if (!record || !hasEntries(*record)) return 0;
  return (*record)["entries"].size();
}

// Replaces the scope's record but keeps stored entries this run never knew. If the file holds A, B
// and C, the run has read A and B, and it saves A alone, then B is dropped, C is appended and the
// file ends with A and C.
bool saveSavedSystem(const std::string& scope, const SavedSystem& system) {
  if (scope.empty()) return false;
  const std::string path = sessionsFilePath();
  if (path.empty()) return false;
  std::lock_guard<std::mutex> lock(storeMutex());
  json record = serializeSavedSystem(system);
  // Has to come before the merge below. The ids being saved then count as known, so their older
  // copies in the file are not appended beside the new ones.
  noteKnown(path, scope, record["entries"]);
  const KeptJsonChange change = [path, scope, record](json& doc) {
    // An older file has no scopes, so this starts an empty set; that file's unknown entries are
    // taken into the scope being saved by the merge below.
    json systems = hasSystems(doc) ? doc["systems"] : json::object();
    // Works on a copy, so record stays unaltered and each run of the callback starts from the same
    // list.
    json mine = record;
    // Entries of the scope the run never knew of (never read, or saved by
    // another hand) are not the run's to drop.
    if (const json* old = recordOf(doc, scope))
      for (const json& entry : old->value("entries", json::array()))
        if (entry.is_object() && !isKnown(path, scope, jf::text(entry, "streamId"))) mine["entries"].push_back(entry);
    systems[scope] = std::move(mine);
    // The root is rebuilt from these two members alone, so the older layout's root "entries" do
    // not remain beside "systems".
    doc = json{{"systems", std::move(systems)}, {"version", kFileVersion}};
    return true;
  };
  const KeptWrite result = updateKeptJsonFile(path, "systems/" + scope, change, sessionsShapeProblem);
  return result == KeptWrite::written;
}

// Renames a scope's record as a whole, with its flag and host hint. Known ids are not carried
// along, so until the new scope is loaded, a save to it keeps the moved entries rather than
// dropping them.
bool moveSavedSources(const std::string& fromScope, const std::string& toScope) {
  if (fromScope.empty() || toScope.empty() || fromScope == toScope) return false;
  const std::string path = sessionsFilePath();
  if (path.empty()) return false;
  std::lock_guard<std::mutex> lock(storeMutex());
  // Only over a file that reads: a list the run cannot see is not moved.
  if (readKeptJsonFile(path, sessionsShapeProblem).state != JsonFileRead::State::object) return false;
  // Shared so that any copy of the callback sets the same flag this function reads afterwards.
  auto moved = std::make_shared<bool>(false);
  const KeptJsonChange change = [fromScope, toScope, moved](json& doc) {
    *moved = false;
    if (!hasSystems(doc)) return false;
    json& systems = doc["systems"];
    const auto from = systems.find(fromScope);
    if (from == systems.end() || !from->is_object()) return false;
    const auto to = systems.find(toScope);
    // A target that already has entries is left alone. One with an empty list, or one that is not
    // an object, is replaced.
    if (to != systems.end() && hasEntries(*to)) return false;
    // Copied before the erase, because from refers to the element that the erase destroys.
    json record = *from;
    systems.erase(fromScope);
    systems[toScope] = std::move(record);
    doc["version"] = kFileVersion;
    *moved = true;
    return true;
  };
  // Both conditions are needed: the write must have succeeded, and the callback must have reached
  // its end rather than refused.
  if (updateKeptJsonFile(path, "move/" + fromScope, change, sessionsShapeProblem) != KeptWrite::written || !*moved)
    return false;
  logLine("resume", "moved saved sources from scope '" + fromScope + "' to '" + toScope + "'");
  return true;
}

// Lists the other scopes that have entries and carry exactly this host hint. An older file gives
// none, as its one list has no scope name.
std::vector<std::string> savedScopesForHost(const std::string& hostHint,
                                            const std::string& excludeScope) {
  std::vector<std::string> scopes;
  // An empty hint would otherwise match every record that was saved with an empty one.
  if (hostHint.empty()) return scopes;
  const std::string path = sessionsFilePath();
  if (path.empty()) return scopes;
  json doc;
  {
    std::lock_guard<std::mutex> lock(storeMutex());
    // The document is taken out under the lock, and the search then runs on this private copy
    // without holding it.
    doc = readKeptJsonFile(path, sessionsShapeProblem).doc;
  }
  if (!hasSystems(doc)) return scopes;
  for (const auto& [key, record] : doc["systems"].items()) {
    if (key == excludeScope || !record.is_object()) continue;
    if (jf::text(record, "hostHint") == hostHint && hasEntries(record)) scopes.push_back(key);
  }
  return scopes;
}

// Builds the record for a source from its options. window is the live window's description and
// previous the record being replaced; either may be null, and what the options do not hold comes
// from them.
SavedSource makeSavedSource(const std::string& streamId, const SourceOptions& o,
                            const WindowInfo* window, const SavedSource* previous) {
  SavedSource s;
  s.streamId = streamId;
  switch (o.kind) {
    case kSourceWindow: s.kind = "window"; break;
    case kSourceDevice: s.kind = "device"; break;
    case kSourceSynthetic: s.kind = "synthetic"; break;
    default: s.kind = "display"; break;
  }
  s.label = o.label;
  s.fps = o.fps;
  s.cursor = o.cursor;
  s.maxBitrateKbps = o.maxBitrateKbps;
  s.maxFps = o.maxFps;
  // Filled by position: x, y, width, height, then the size the region was drawn on.
  s.crop = {o.region.x, o.region.y, o.region.w, o.region.h, o.refWidth, o.refHeight};
  s.audio = o.audio;
  s.audioSource = o.audioSource;
  s.codec = o.codec;
  s.encoder = o.encoder;
  // An updated record keeps its creation time, and with it its place in the restore order, along
  // with its state flags. Only a new one is stamped with the present time.
  if (previous) {
    s.createdAt = previous->createdAt;
    s.missing = previous->missing;
    s.pendingConnect = previous->pendingConnect;
    s.disconnected = previous->disconnected;
  } else {
    s.createdAt = nowSeconds();
  }
  switch (o.kind) {
    case kSourceWindow:
      // The live description wins, then the one saved before, so a window that cannot be described
      // now keeps the title, process and position it is found again by. With neither, only the
      // handle is recorded.
      if (window) {
        s.window = {window->title, window->hwnd,  window->x,          window->y,
                    window->width, window->height, window->processName};
      } else if (previous) {
        s.window = previous->window;
      } else {
        s.window.hwnd = o.hwnd;
      }
      break;
    case kSourceDevice:
      s.deviceId = o.deviceId;
      s.deviceMode = {o.deviceMode.width, o.deviceMode.height, o.deviceMode.fps,
                      o.deviceMode.format};
      break;
    case kSourceSynthetic:
      s.synthetic = {o.syntheticIndex, o.syntheticWidth, o.syntheticHeight,
                     o.syntheticAudio, o.file,           o.passthrough,
                     o.fileKbps,       o.linkFallback,   o.linkKbps};
      break;
    default:
      s.displayIndex = o.displayIndex;
      // The options carry only a display index, so the name survives an update only by being
      // copied from the previous record.
      if (previous) s.displayName = previous->displayName;
      break;
  }
  return s;
}

// The reverse of makeSavedSource as far as options go; the creation time and state flags stay
// behind in the record. A kind text it does not recognize becomes a display.
SourceOptions savedSourceToOptions(const SavedSource& s) {
  SourceOptions o;
  if (s.kind == "window") o.kind = kSourceWindow;
  else if (s.kind == "device") o.kind = kSourceDevice;
  else if (s.kind == "synthetic") o.kind = kSourceSynthetic;
  else o.kind = kSourceDisplay;
  o.fps = s.fps;
  o.cursor = s.cursor;
  o.maxBitrateKbps = s.maxBitrateKbps;
  o.maxFps = s.maxFps;
  o.region = {s.crop.x, s.crop.y, s.crop.w, s.crop.h};
  o.refWidth = s.crop.refW;
  o.refHeight = s.crop.refH;
  o.audio = s.audio;
  o.audioSource = s.audioSource;
  o.codec = s.codec;
  o.encoder = s.encoder;
  o.label = s.label;
  switch (o.kind) {
    case kSourceDisplay:
      o.displayIndex = s.displayIndex;
      break;
    case kSourceWindow:
      o.hwnd = 0;  // the live window is found again by its title, process and position
      break;
    case kSourceDevice:
      o.deviceId = s.deviceId;
      o.deviceMode.width = s.deviceMode.w;
      o.deviceMode.height = s.deviceMode.h;
      o.deviceMode.fps = s.deviceMode.fps;
      o.deviceMode.format = s.deviceMode.format;
      // The mode's label is not saved, so none is restored.
      o.deviceMode.label.clear();
      break;
    // Only synthetic sources get here, since the chain above sets one of four kinds and the other
    // three have their own case.
    default: {
      const SavedSynthetic& y = s.synthetic;
      o.syntheticIndex = y.index;
      o.syntheticWidth = y.w;
      o.syntheticHeight = y.h;
      o.syntheticAudio = y.audio;
      o.file = y.file;
      o.passthrough = y.passthrough;
      o.fileKbps = y.kbps;
      o.linkFallback = y.linkFallback;
      o.linkKbps = y.linkKbps;
      break;
    }
  }
  return o;
}

// Window handle 255 gives "hwnd:0xff", a device gives its bare id and display 2 gives "display:2".
// The crop is not part of the key, so two regions of one display share it.
std::string savedSourceKey(const SavedSource& s) {
  if (s.kind == "window") return "hwnd:" + hexHandle(s.window.hwnd);
  if (s.kind == "device") return s.deviceId;
  return "display:" + std::to_string(s.displayIndex);
}

}  // namespace halvit
