#include "wall/wall_identity.h"

#include <algorithm>

#include "diagnostics/cert_pin_store.h"
#include "diagnostics/log.h"
#include "wall/client_settings.h"

namespace halvit {

WallIdentityPin pinWallIdentity(const SourceConfig& config, const std::string& wallHost, int port,
                                std::int64_t nowMs, DifferentKey onDifferentKey) {
  WallIdentityPin result;
  const std::string host = canonicalHost(wallHost);
  if (config.systemId.empty()) return result;
  const std::string key = normalizeSignPubKey(config.discoveryPubKey);
  if (key.empty() && !config.discoveryPubKey.empty())
    logLine("warn", "wall " + config.systemId + " served a discovery key that is not a 32-byte key");
  // The host's pin, else what this run's requests to the wall were shown:
  // the wall answered, so its certificate is pinned now.
  const auto pinned = certPinStore()->find(host);
  const std::string cert = pinned ? *pinned : presentedCertificate(host, port);

  const SettingsWrite write = updateClientSettings([&](ClientSettings& s) {
    auto& list = s.knownSystems;
    const auto old = std::find_if(list.begin(), list.end(),
                                  [&](const KnownSystem& k) { return k.systemId == config.systemId; });
    KnownSystem entry;
    result.firstPairing = old == list.end();
    if (old != list.end()) entry = *old;
    if (!cert.empty() && !entry.certSha256.empty() && normalizeCertFingerprint(entry.certSha256) != cert) {
      result.certificateConflict = true;
      logLine("warn", "wall " + config.systemId + " at " + host +
                          " showed a certificate other than the pinned one; the pinned one is kept");
    }
    if (!key.empty() && !entry.signPubKey.empty() && normalizeSignPubKey(entry.signPubKey) != key) {
      // Only a connection held to the wall's pinned certificate vouches for a new key.
      const bool verified = pinned.has_value() && !cert.empty() && !result.certificateConflict;
      if (onDifferentKey == DifferentKey::replaceOverPinnedCertificate && verified) {
        result.keyReplaced = true;
      } else {
        result.keyConflict = true;
        logLine("warn", "wall " + config.systemId +
                            " served a discovery key other than the pinned one; the pinned key is kept");
      }
    }
    if (result.keyConflict || result.certificateConflict) return;
    entry.systemId = config.systemId;
    entry.host = host;
    entry.port = port;
    if (!key.empty()) entry.signPubKey = key;
    if (!cert.empty()) entry.certSha256 = cert;
    entry.lastSeenMs = nowMs;
    if (old != list.end()) list.erase(old);
    list.insert(list.begin(), std::move(entry));
    if (list.size() > kMaxKnownSystems) list.resize(kMaxKnownSystems);
    result.recorded = true;
  });
  if (!write.saved) {
    result.recorded = false;
    result.saveProblem = write.problem;
  }
  // Held for the rest of the run also when the settings could not take it.
  if (!cert.empty() && !result.certificateConflict && !pinned) certPinStore()->pinIfAbsent(host, cert);
  return result;
}

}  // namespace halvit
