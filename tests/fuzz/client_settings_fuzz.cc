// A damaged or hand-edited "config.json": whatever a load makes of it, a
// save and a second load must give the same settings back (a list of pins
// past the limit brought to it), and a host held back from first contact by
// a part that cannot be read stays held.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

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
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
  halvit::ClientSettings first = halvit::loadClientSettings();
  const bool held = !halvit::settingsPinProblem("127.0.0.1").empty();
  const bool othersHeld = !halvit::settingsPinProblem("fuzz.invalid").empty();
  halvit::saveClientSettings(first);
  const halvit::ClientSettings second = halvit::loadClientSettings();
  if (first.pinnedCertificates.size() > halvit::kMaxPinnedCertificates)
    first.pinnedCertificates.resize(halvit::kMaxPinnedCertificates);
  FUZZ_CHECK(same(first, second));
  FUZZ_CHECK(held == !halvit::settingsPinProblem("127.0.0.1").empty());
  FUZZ_CHECK(othersHeld == !halvit::settingsPinProblem("fuzz.invalid").empty());
  return 0;
}
