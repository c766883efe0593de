#include "wall/wall_identity.h"

#include <openssl/evp.h>

#include <algorithm>

#include "diagnostics/cert_pin_store.h"
#include "diagnostics/log.h"
#include "wall/client_settings.h"

namespace halvit {

namespace {

std::string encodeKey(const std::uint8_t* raw) {
  unsigned char out[48];
  const int n = EVP_EncodeBlock(out, raw, 32);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

bool decodeSignPubKey(std::string_view text, std::array<std::uint8_t, 32>& out) {
  std::string s;
  for (char c : text) {
    if (c == ' ' || c == '\r' || c == '\n') continue;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    s += c;
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  if (s.size() != 43) return false;  // 32 bytes without padding
  s += '=';
  unsigned char raw[48];
  // EVP_DecodeBlock rejects characters outside the alphabet and counts the pad byte.
  if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(s.data()), 44) != 33) return false;
  if (encodeKey(raw) != s) return false;  // stray bits in the last character
  std::copy(raw, raw + 32, out.begin());
  return true;
}

std::string normalizeSignPubKey(std::string_view text) {
  std::array<std::uint8_t, 32> raw;
  return decodeSignPubKey(text, raw) ? encodeKey(raw.data()) : std::string();
}

WallIdentityPin pinWallIdentity(const SourceConfig& config, const std::string& host, int port,
                                std::int64_t nowMs, DifferentKey onDifferentKey) {
  WallIdentityPin result;
  if (config.systemId.empty()) return result;
  const std::string key = normalizeSignPubKey(config.discoveryPubKey);
  if (key.empty() && !config.discoveryPubKey.empty())
    logLine("warn", "wall " + config.systemId + " served a discovery key that is not a 32-byte key");
  const std::string cert = certPinStore()->find(host).value_or(std::string());

  updateClientSettings([&](ClientSettings& s) {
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
      const bool verified = !cert.empty() && !result.certificateConflict;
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
  return result;
}

}  // namespace halvit
