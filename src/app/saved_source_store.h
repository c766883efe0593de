#pragma once
// The saved-source store: every source the user shares, per wall system, in
// "sessions.json" in the application folder, so sources come back after a
// restart, a crash, a sign-out or a change of the wall's identity.
//
// The file holds {"systems": {<scope key>: <system record>}, "version": 2},
// one record per wall address (addressScope).
// Each write replaces the whole file by rename (a reader sees the old or the
// new file, never a part), and every read-modify-write of the file holds one
// process-wide lock, so two writers never lose each other's changes.
// A file that does not read (it does not parse, or a list or a value in it is
// not of the kind written here) is a kept file that is never written over
// (diagnostics/kept_file.h): saves wait in memory, loads return them, and they
// are written once the file reads again or is gone. A save drops only the
// entries of its scope that this run has read or written; any other entry of
// that scope in the file stays.
// Any thread may call any function here.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/display_enumeration.h"
#include "stream/source_options.h"

namespace halvit {

struct SavedCrop {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  int refW = 0;
  int refH = 0;
};

struct SavedDeviceMode {
  int w = 0;
  int h = 0;
  int fps = 0;
  std::string format;
};

struct SavedSynthetic {
  int index = 0;
  int w = 1920;
  int h = 1080;
  std::string audio;
  std::string file;
  bool passthrough = false;
  int kbps = 0;
  bool linkFallback = false;
  int linkKbps = 0;
};

struct SavedWindow {
  std::string title;
  std::uint64_t hwnd = 0;
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  std::string process;
};

// One source, streaming, missing or removed on the wall alike.
struct SavedSource {
  std::string streamId;
  std::string kind = "display";  // "display", "window", "device", "synthetic"
  std::string label;
  int fps = 30;
  bool cursor = true;
  int maxBitrateKbps = 0;
  int maxFps = 0;
  SavedCrop crop;
  bool disconnected = false;  // the wall removed it; recovery leaves it alone
  std::string codec;
  std::string encoder;
  bool audio = true;
  std::string audioSource;
  int displayIndex = 0;
  std::string displayName;
  std::string deviceId;
  SavedDeviceMode deviceMode;
  SavedSynthetic synthetic;
  SavedWindow window;
  std::int64_t createdAt = 0;  // seconds since 1970 (UTC); restore order
  bool missing = false;         // not streaming now
  bool pendingConnect = false;  // a start the user asked for has not succeeded yet
};

// The saved list of one wall system.
struct SavedSystem {
  std::vector<SavedSource> entries;
  bool cleanShutdown = true;
  std::string hostHint;  // host ":" port of the wall server when written
};

// The scope key of the wall at host:port: "host:" + its host in the one
// form its pin and sign-in are kept under (canonicalHost) + ":" + port.
// A wall's list is kept under its address alone; lists kept under a system
// id are an earlier version's, read only to be carried over.
std::string addressScope(const std::string& host, int port);
// A scope key an earlier version kept a wall's list under: neither an
// address nor "local".
bool isSystemIdScope(const std::string& scope);

// <application folder>/sessions.json, or empty without an application folder.
std::string sessionsFilePath();

// Whether the file reads now (a missing one does); reading it writes what
// waited for it.
bool savedSourcesFileReads();
// Never fails: the defaults when the file or the scope is missing; while
// the file does not read, what this run saved for the scope (or the defaults).
SavedSystem loadSavedSystem(const std::string& scope);
// Replaces one scope's record (keeping the entries the run never knew of);
// other scopes stay. False for an empty scope, no path, a failed write, or a
// file that does not read (the record then waits in memory).
bool saveSavedSystem(const std::string& scope, const SavedSystem& system);
// Moves one scope's record to another key, unless the target already holds
// entries or the file does not read.
bool moveSavedSources(const std::string& fromScope, const std::string& toScope);
// How many entries the list of `scope` holds, looked at only: the run does
// not take them as read (a save of the scope keeps them).
std::size_t savedEntryCount(const std::string& scope);
// The other scopes last written at `hostHint` that still hold entries.
std::vector<std::string> savedScopesForHost(const std::string& hostHint,
                                            const std::string& excludeScope);

SavedSystem parseSavedSystem(const nlohmann::json& value);
nlohmann::json serializeSavedSystem(const SavedSystem& system);
SavedSource parseSavedSource(const nlohmann::json& value);
nlohmann::json serializeSavedSource(const SavedSource& source);

// The record of a source from the options it runs with. `window`: the
// shared window's current enumeration entry (or null); `previous`: the
// record this one replaces (or null).
SavedSource makeSavedSource(const std::string& streamId, const SourceOptions& options,
                            const WindowInfo* window, const SavedSource* previous);
SourceOptions savedSourceToOptions(const SavedSource& source);

// The source key a saved record stands for: "hwnd:0x<hex>", the device id,
// or "display:<index>".
std::string savedSourceKey(const SavedSource& source);

}  // namespace halvit
