// A damaged or hand-edited "sessions.json" and "identity.json": whatever a
// load makes of them, a save and a second load must give the same back, and
// saving one wall's sources must leave every other wall's as it was. A file
// that does not read is never written: it stays byte for byte.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app/saved_source_store.h"
#include "diagnostics/kept_file.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/private_folder.h"
#include "wall/client_identity.h"

namespace {

using nlohmann::json;

bool same(const halvit::SavedSystem& a, const halvit::SavedSystem& b) {
  if (a.cleanShutdown != b.cleanShutdown || a.hostHint != b.hostHint ||
      a.entries.size() != b.entries.size())
    return false;
  // The serialised form holds every field, so equal forms are equal records.
  for (std::size_t i = 0; i < a.entries.size(); ++i)
    if (halvit::serializeSavedSource(a.entries[i]) != halvit::serializeSavedSource(b.entries[i]))
      return false;
  return true;
}

// The files live in a private folder of this process.
void useFolder() {
  static const bool done = setenv("XDG_CONFIG_HOME", fuzzPrivateFolder().c_str(), 1) == 0;
  FUZZ_CHECK(done);
}

void write(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

bool holds(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes == std::string(reinterpret_cast<const char*>(data), size);
}

// What this input's run held for a file that did not read goes with it, not
// into the next input's file.
void forget(const std::string& path) {
  std::remove(path.c_str());
  halvit::recheckKeptFiles();
  std::remove(path.c_str());
}

// The scopes the file names, each as a load reads it.
std::map<std::string, halvit::SavedSystem> loadScopes(const json& doc) {
  std::map<std::string, halvit::SavedSystem> scopes;
  if (!doc.is_object()) return scopes;
  const auto systems = doc.find("systems");
  if (systems == doc.end() || !systems->is_object()) return scopes;
  for (const auto& [key, record] : systems->items()) scopes[key] = halvit::loadSavedSystem(key);
  return scopes;
}

void checkSessions(const std::uint8_t* data, std::size_t size) {
  const std::string path = halvit::sessionsFilePath();
  FUZZ_CHECK(!path.empty());
  write(path, data, size);
  const json doc = json::parse(data, data + size, nullptr, false);
  const auto before = loadScopes(doc);
  // The wall saved to: the file's first scope (no wall has an empty key),
  // else one it does not name.
  std::string scope = "sys-7f3a";
  for (const auto& entry : before)
    if (!entry.first.empty()) {
      scope = entry.first;
      break;
    }

  const halvit::SavedSystem first = halvit::loadSavedSystem(scope);
  const bool reads = halvit::savedSourcesFileReads();
  FUZZ_CHECK(halvit::saveSavedSystem(scope, first) == reads);
  if (!reads) FUZZ_CHECK(holds(path, data, size));
  FUZZ_CHECK(same(first, halvit::loadSavedSystem(scope)));
  for (const auto& [key, system] : before)
    if (key != scope && reads) FUZZ_CHECK(same(system, halvit::loadSavedSystem(key)));
  forget(path);
}

void checkIdentity(const std::uint8_t* data, std::size_t size) {
  const std::string path = halvit::identityFilePath();
  FUZZ_CHECK(!path.empty());
  write(path, data, size);
  const halvit::ClientIdentity first = halvit::loadClientIdentity();
  FUZZ_CHECK(!first.clientId.empty() && !first.clientLabel.empty());
  const bool reads = halvit::readKeptJsonFile(path).state != halvit::JsonFileRead::State::damaged;
  halvit::saveClientIdentity(first);
  const halvit::ClientIdentity second = halvit::loadClientIdentity();
  FUZZ_CHECK(first.clientId == second.clientId && first.clientLabel == second.clientLabel);
  if (!reads) FUZZ_CHECK(holds(path, data, size));
  forget(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  useFolder();
  checkSessions(data, size);
  checkIdentity(data, size);
  return 0;
}
