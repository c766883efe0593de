#pragma once
// Sessions a controller makes, recorded instead of run: where each one's
// signaling would go, with which token, held to which certificate; and
// whether a request a test wall received carries a secret anywhere.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_services.h"
#include "stream/source_session.h"
#include "support/test_https_server.h"

namespace halvit::test {

struct MadeSession {
  std::string streamId;
  std::string host;
  int port = 0;
  std::string token;
  std::string certSha256;  // the certificate its TLS signaling is held to
};

class MadeSessions {
 public:
  // `services` with a session factory that records each session and makes none.
  AppServices recording(AppServices services) {
    services.makeSession = [this](std::string id, TransportConfig config, SourceOptions) {
      std::lock_guard<std::mutex> lock(mutex_);
      made_.push_back({id, config.signalHost, config.signalPort, config.token, config.certSha256});
      return std::unique_ptr<SourceSession>();
    };
    return services;
  }
  std::vector<MadeSession> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    made_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MadeSession> made_;
};

inline bool carries(const RecordedRequest& r, const std::string& secret) {
  if (secret.empty()) return false;
  if (r.body.find(secret) != std::string::npos || r.target.find(secret) != std::string::npos) return true;
  for (const auto& [name, value] : r.headers)
    if (value.find(secret) != std::string::npos) return true;
  return false;
}

}  // namespace halvit::test
