#include "wall/wall_identity.h"

#include <algorithm>

#include "diagnostics/cert_pin_store.h"
#include "diagnostics/log.h"
#include "diagnostics/printable_text.h"

namespace halvit {

namespace {

bool atAddress(const KnownSystem& k, const std::string& host, int port) { return k.host == host && k.port == port; }

// An entry pushed out of the full list: its certificate stays with its host
// (as a pin of the host's own) unless another entry keeps one there.
void keepCertificateOfDropped(ClientSettings& s, const KnownSystem& dropped) {
  const std::string cert = normalizeCertFingerprint(dropped.certSha256);
  if (cert.empty()) return;
  for (const KnownSystem& k : s.knownSystems)
    if (k.host == dropped.host && !normalizeCertFingerprint(k.certSha256).empty()) return;
  for (const PinnedCertificate& p : s.pinnedCertificates)
    if (p.host == dropped.host) return;
  s.pinnedCertificates.push_back({dropped.host, cert});
}

}  // namespace

WallIdentityPin pinWallIdentity(const SourceConfig& config, const std::string& wallHost, int port,
                                std::int64_t nowMs, DifferentKey onDifferentKey) {
  WallIdentityPin result;
  const std::string host = canonicalHost(wallHost);
  if (config.systemId.empty()) return result;
  const std::string key = normalizeSignPubKey(config.discoveryPubKey);
  if (key.empty() && !config.discoveryPubKey.empty())
    logLine("warn", "wall " + printableText(config.systemId) + " served a discovery key that is not a 32-byte key");
  // The host's pin, else what this run's requests to the wall were shown:
  // the wall answered, so its certificate is pinned now.
  const auto pinned = certPinStore()->find(host);
  const std::string cert = pinned ? *pinned : presentedCertificate(host, port);

  const SettingsWrite write = updateClientSettings([&](ClientSettings& s) {
    auto& list = s.knownSystems;
    const auto old = std::find_if(list.begin(), list.end(), [&](const KnownSystem& k) { return atAddress(k, host, port); });
    KnownSystem entry;
    result.firstPairing = old == list.end();
    if (old != list.end()) {
      entry = *old;
    } else {
      // Met here for the first time: the name it was known by where it was
      // met before, when it is proven to be that wall.
      const auto named = std::find_if(list.begin(), list.end(), [&](const KnownSystem& k) {
        return k.systemId == config.systemId && !cert.empty() && normalizeCertFingerprint(k.certSha256) == cert;
      });
      if (named != list.end()) {
        entry.systemName = named->systemName;
        entry.site = named->site;
      }
    }
    if (!cert.empty() && !entry.certSha256.empty() && normalizeCertFingerprint(entry.certSha256) != cert) {
      result.certificateConflict = true;
      logLine("warn", "the wall at " + printableText(host) + ":" + std::to_string(port) +
                          " showed a certificate other than the one kept for the address; that one is kept");
    }
    if (!key.empty() && !entry.signPubKey.empty() && normalizeSignPubKey(entry.signPubKey) != key) {
      // Only a connection held to the address's pinned certificate vouches for a new key.
      const bool verified = pinned.has_value() && !cert.empty() && !result.certificateConflict;
      if (onDifferentKey == DifferentKey::replaceOverPinnedCertificate && verified) {
        result.keyReplaced = true;
      } else {
        result.keyConflict = true;
        logLine("warn", "wall " + printableText(config.systemId) +
                            " served a discovery key other than the pinned one; the pinned key is kept");
      }
    }
    if (result.keyConflict || result.certificateConflict) return;
    result.idChanged = !entry.systemId.empty() && entry.systemId != config.systemId;
    entry.systemId = config.systemId;
    entry.host = host;
    entry.port = port;
    if (!key.empty()) entry.signPubKey = key;
    if (!cert.empty()) entry.certSha256 = cert;
    entry.lastSeenMs = nowMs;
    if (old != list.end()) list.erase(old);
    list.insert(list.begin(), std::move(entry));
    while (list.size() > kMaxKnownSystems) {
      const KnownSystem dropped = list.back();
      list.pop_back();
      keepCertificateOfDropped(s, dropped);
    }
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

std::vector<KnownSystem> wallsProvenSame(const ClientSettings& settings, const std::string& wallHost, int port,
                                         const std::string& systemId, const std::string& certificate) {
  std::vector<KnownSystem> same;
  const std::string host = canonicalHost(wallHost);
  const std::string cert = normalizeCertFingerprint(certificate);
  if (systemId.empty() || cert.empty()) return same;
  for (const KnownSystem& k : settings.knownSystems)
    if (!atAddress(k, host, port) && k.systemId == systemId && normalizeCertFingerprint(k.certSha256) == cert)
      same.push_back(k);
  return same;
}

std::vector<KnownSystem> wallsNotProvenSame(const ClientSettings& settings, const std::string& wallHost, int port,
                                            const std::string& systemId, const std::string& certificate) {
  std::vector<KnownSystem> others;
  const std::string host = canonicalHost(wallHost);
  const std::string cert = normalizeCertFingerprint(certificate);
  if (systemId.empty()) return others;
  for (const KnownSystem& k : settings.knownSystems)
    if (!atAddress(k, host, port) && k.systemId == systemId && normalizeCertFingerprint(k.certSha256) != cert)
      others.push_back(k);
  return others;
}

}  // namespace halvit
