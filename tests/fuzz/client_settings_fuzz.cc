// A damaged or hand-edited "config.json": whatever a load makes of it, a
// save and a second load must give the same settings back (a list of pins
// past the limit brought to it), and a host held back from first contact by
// a part that cannot be read stays held. A file that reads is read one way
// only: the walk a save keeps text by finds, in every object and list, what
// the parser read there, and a byte order mark changes nothing read.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/json_file.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/private_folder.h"
#include "wall/client_settings.h"

namespace {

bool sameSystems(const halvit::KnownSystem& a, const halvit::KnownSystem& b) {
  return a.systemId == b.systemId && a.systemName == b.systemName && a.site == b.site && a.host == b.host &&
         a.port == b.port && a.signPubKey == b.signPubKey && a.certSha256 == b.certSha256 &&
         a.lastSeenMs == b.lastSeenMs;
}

bool same(const halvit::ClientSettings& a, const halvit::ClientSettings& b) {
  if (a.lastHost != b.lastHost || a.controlPort != b.controlPort || a.autoRecoverMissing != b.autoRecoverMissing ||
      a.autoRecoveryMatchMode != b.autoRecoveryMatchMode || a.developerMode != b.developerMode ||
      a.knownSystems.size() != b.knownSystems.size())
    return false;
  for (std::size_t i = 0; i < a.knownSystems.size(); ++i)
    if (!sameSystems(a.knownSystems[i], b.knownSystems[i])) return false;
  if (a.pinnedCertificates.size() != b.pinnedCertificates.size()) return false;
  for (std::size_t i = 0; i < a.pinnedCertificates.size(); ++i)
    if (a.pinnedCertificates[i].host != b.pinnedCertificates[i].host ||
        a.pinnedCertificates[i].certSha256 != b.pinnedCertificates[i].certSha256)
      return false;
  return true;
}

// Every member and element as the walk finds it, written, parses to the
// value the parser read in its place.
void sameReading(std::string_view text, const nlohmann::json& value) {
  if (value.is_object()) {
    const auto members = halvit::jsonObjectMembers(text);
    FUZZ_CHECK(members.size() == value.size());
    for (const auto& m : members) {
      const auto it = value.find(m.key);
      FUZZ_CHECK(it != value.end());
      sameReading(m.valueText, *it);
    }
  } else if (value.is_array()) {
    const auto elements = halvit::jsonArrayElements(text);
    FUZZ_CHECK(elements.size() == value.size());
    for (std::size_t i = 0; i < elements.size(); ++i) sameReading(elements[i], value[i]);
  } else {
    FUZZ_CHECK(nlohmann::json::parse(text, nullptr, false) == value);
  }
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The settings live in a private folder of this process.
const std::string& settingsFile() {
  static const std::string path = [] {
    setenv("XDG_CONFIG_HOME", fuzzPrivateFolder().c_str(), 1);
    return halvit::settingsFilePath();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = settingsFile();
  FUZZ_CHECK(!path.empty());
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  writeFile(path, bytes);
  nlohmann::json doc;
  const halvit::JsonFileRead reading = halvit::readJsonObjectFile(path, doc);
  if (reading.state == halvit::JsonFileRead::State::object) {
    FUZZ_CHECK(reading.mark + reading.text == bytes);
    sameReading(reading.text, doc);
    if (!reading.mark.empty()) {
      // Without its mark the file reads as it does with it.
      writeFile(path, reading.text);
      const halvit::ClientSettings unmarked = halvit::loadClientSettings();
      writeFile(path, bytes);
      FUZZ_CHECK(same(unmarked, halvit::loadClientSettings()));
    }
  }
  halvit::ClientSettings first = halvit::loadClientSettings();
  const bool held = !halvit::settingsPinProblem("127.0.0.1").empty();
  const bool othersHeld = !halvit::settingsPinProblem("fuzz.invalid").empty();
  const bool saved = halvit::saveClientSettings(first).saved;
  // A file that does not read is never written over; one that does keeps its mark.
  if (reading.state == halvit::JsonFileRead::State::damaged) FUZZ_CHECK(!saved && fileText(path) == bytes);
  if (saved && !reading.mark.empty()) FUZZ_CHECK(fileText(path).starts_with(reading.mark));
  const halvit::ClientSettings second = halvit::loadClientSettings();
  if (first.pinnedCertificates.size() > halvit::kMaxPinnedCertificates)
    first.pinnedCertificates.resize(halvit::kMaxPinnedCertificates);
  FUZZ_CHECK(same(first, second));
  FUZZ_CHECK(held == !halvit::settingsPinProblem("127.0.0.1").empty());
  FUZZ_CHECK(othersHeld == !halvit::settingsPinProblem("fuzz.invalid").empty());
  return 0;
}
