#include "wall/client_settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "diagnostics/app_data.h"
#include "diagnostics/cert_pin_store.h"
#include "diagnostics/json_file.h"
#include "wall/host_port.h"
#include "wall/json_fields.h"

namespace halvit {
namespace {

namespace jf = json_fields;

// Recursive: an update's change may save or remember on the same thread.
std::recursive_mutex& settingsLock() {
  static std::recursive_mutex mu;
  return mu;
}

KnownSystem readKnownSystem(const nlohmann::json& e) {
  KnownSystem k;
  k.systemId = jf::text(e, "systemId");
  k.systemName = jf::text(e, "systemName");
  k.site = jf::text(e, "site");
  k.port = jf::integer(e, "port", 8443);
  k.host = parseHostPort(jf::text(e, "host"), k.port);
  k.signPubKey = jf::text(e, "signPubKey");
  k.certSha256 = jf::text(e, "certSha256");
  k.lastSeenMs = jf::integer64(e, "lastSeenMs", 0);
  return k;
}

nlohmann::json knownSystemJson(const KnownSystem& k) {
  return {{"systemId", k.systemId}, {"systemName", k.systemName}, {"site", k.site},
          {"host", k.host},         {"port", k.port},             {"signPubKey", k.signPubKey},
          {"certSha256", k.certSha256}, {"lastSeenMs", k.lastSeenMs}};
}

}  // namespace

std::string settingsFilePath() {
  const std::string dir = appDataDir();
  return dir.empty() ? std::string() : dir + "/config.json";
}

ClientSettings loadClientSettings() {
  ClientSettings s;
  nlohmann::json doc;
  if (!readJsonFile(settingsFilePath(), doc)) return s;
  s.controlPort = jf::integer(doc, "controlPort", 8443);
  s.lastHost = parseHostPort(jf::text(doc, "lastHost"), s.controlPort);
  s.autoRecoverMissing = jf::flag(doc, "autoRecoverMissing", true);
  s.autoRecoveryMatchMode = jf::text(doc, "autoRecoveryMatchMode", "strict");
  s.developerMode = jf::flag(doc, "developerMode", false);
  const auto list = doc.find("knownSystems");
  if (list != doc.end() && list->is_array()) {
    for (const auto& e : *list) {
      if (!e.is_object()) continue;
      KnownSystem k = readKnownSystem(e);
      if (!k.systemId.empty()) s.knownSystems.push_back(std::move(k));
    }
  }
  const auto pins = doc.find("pinnedCertificates");
  if (pins != doc.end() && pins->is_array()) {
    for (const auto& e : *pins) {
      PinnedCertificate pin{jf::text(e, "host"), normalizeCertFingerprint(jf::text(e, "certSha256"))};
      // A damaged entry pins nothing, and the first entry of a host holds.
      const bool seen = std::any_of(s.pinnedCertificates.begin(), s.pinnedCertificates.end(),
                                    [&](const PinnedCertificate& p) { return p.host == pin.host; });
      if (!pin.host.empty() && !pin.certSha256.empty() && !seen)
        s.pinnedCertificates.push_back(std::move(pin));
    }
  }
  return s;
}

void saveClientSettings(const ClientSettings& s) {
  nlohmann::json systems = nlohmann::json::array();
  for (const auto& k : s.knownSystems) systems.push_back(knownSystemJson(k));
  nlohmann::json pins = nlohmann::json::array();
  for (const auto& p : s.pinnedCertificates)
    pins.push_back({{"host", p.host}, {"certSha256", p.certSha256}});
  const nlohmann::json doc = {{"lastHost", s.lastHost},
                              {"controlPort", s.controlPort},
                              {"autoRecoverMissing", s.autoRecoverMissing},
                              {"autoRecoveryMatchMode", s.autoRecoveryMatchMode},
                              {"developerMode", s.developerMode},
                              {"knownSystems", std::move(systems)},
                              {"pinnedCertificates", std::move(pins)}};
  std::lock_guard<std::recursive_mutex> lock(settingsLock());
  writeJsonFileAtomic(settingsFilePath(), doc);
}

void updateClientSettings(const std::function<void(ClientSettings&)>& change) {
  std::lock_guard<std::recursive_mutex> lock(settingsLock());
  ClientSettings s = loadClientSettings();
  change(s);
  saveClientSettings(s);
}

bool findKnownSystem(const std::string& systemId, KnownSystem& out) {
  if (systemId.empty()) return false;
  for (const auto& k : loadClientSettings().knownSystems) {
    if (k.systemId == systemId) {
      out = k;
      return true;
    }
  }
  return false;
}

void rememberKnownSystem(const KnownSystem& entry) {
  if (entry.systemId.empty()) return;
  updateClientSettings([&](ClientSettings& s) {
    KnownSystem copy = entry;
    auto& list = s.knownSystems;
    const auto old = std::find_if(list.begin(), list.end(),
                                  [&](const KnownSystem& k) { return k.systemId == entry.systemId; });
    if (old != list.end()) {
      if (copy.signPubKey.empty()) copy.signPubKey = old->signPubKey;
      if (copy.systemName.empty()) copy.systemName = old->systemName;
      list.erase(old);
    }
    list.insert(list.begin(), std::move(copy));
    if (list.size() > kMaxKnownSystems) list.resize(kMaxKnownSystems);
  });
}

}  // namespace halvit
