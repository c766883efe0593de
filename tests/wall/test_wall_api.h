#pragma once
// The test wall's HTTPS API under "/api/": a loopback wall server that signs
// clients in, checks their session cookie, runs join requests with a long
// poll, hands out slots, serves its source configuration and the server
// time, and takes event uploads.
//
//  - TLS with a self-signed certificate (the process's shared one unless a
//    fresh one is asked for); certSha256() exposes its fingerprint;
//  - an Ed25519 identity key: served as "discoveryPubKey" (standard base64,
//    or URL-safe when asked) and used to sign discovery offers;
//  - every endpoint can be scripted: the next answers (status, body, delay,
//    a dropped connection) or every answer, before the wall's own rules;
//  - every request is recorded with its headers and body.
//
// Any thread may call any member.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_https_server.h"

namespace halvit::test {

class TestWallApi {
 public:
  struct Options {
    bool freshCertificate = false;
    std::string pin = "4321";
    bool trusted = false;  // answers the trusted sign-in
    std::string systemId = "test-wall-0001";
    int slots = 2;
    int retryAfterMs = 1500;
    // How long a join status poll is held while nothing changes.
    std::chrono::milliseconds joinHold{2000};
    bool urlSafeDiscoveryKey = false;
    bool ipv6 = false;  // listens on ::1 instead of 127.0.0.1
    // Another IPv4 loopback address ("127.0.0.2"), and a port of its own:
    // a wall that moved, or one that took the address another had.
    std::string ipv4 = "127.0.0.1";
    int port = 0;
  };

  TestWallApi();
  explicit TestWallApi(Options options);
  ~TestWallApi();
  TestWallApi(const TestWallApi&) = delete;
  TestWallApi& operator=(const TestWallApi&) = delete;

  int port() const;
  std::string host() const;  // "127.0.0.1" (or the address asked for) or "::1"
  // host:port as typed into an address box: "[::1]:<port>" on IPv6.
  std::string address() const;
  std::string certSha256() const;
  // Later connections get a freshly made certificate (a wall whose key
  // changed); each recorded request names the certificate it was served with.
  void replaceCertificate();

  // Answers for the next requests of `endpoint` ("/api/source-auth", ...,
  // "/api/source-join-status/" for every request id), in order.
  void scriptNext(const std::string& endpoint, ScriptedResponse response);
  // Every later answer of `endpoint`, after the scripted next ones.
  void scriptAlways(const std::string& endpoint, ScriptedResponse response);
  void clearScripts();
  // The next request of `endpoint` waits, once recorded, while `whileHeld`
  // runs on the server's thread (a test acting while the client waits for
  // this answer), and is then answered as it would have been.
  void holdNext(const std::string& endpoint, std::function<void()> whileHeld);

  // Signaling endpoint announced in the source configuration.
  void setSignaling(int port, const std::string& path, bool tls);
  // Members merged over the wall's own source configuration (null removes).
  void patchSourceConfig(const nlohmann::json& patch);
  nlohmann::json sourceConfig() const;

  // This wall is `earlier`, moved here: the sessions it issued and its
  // identity key carry on (its certificate too, when both use the shared one).
  void continueAs(const TestWallApi& earlier);

  // Session tokens: issued by the sign-ins and approved joins.
  std::vector<std::string> issuedTokens() const;
  void revokeToken(const std::string& token);

  // Join requests: the id the next request gets, and the wall's decision.
  void setNextJoinRequestId(const std::string& id);
  // "approved" issues a token; every poll held for the request answers at once.
  void decideJoin(const std::string& requestId, const std::string& status);
  std::string joinState(const std::string& requestId) const;

  int reservedSlots() const;

  // The identity key: raw 32 bytes in standard or URL-safe base64.
  std::string discoveryPubKey(bool urlSafe = false) const;
  // Ed25519 signature of `bytes`, URL-safe base64 without padding.
  std::string sign(std::string_view bytes) const;

  std::vector<RecordedRequest> requests(const std::string& path) const;
  std::vector<RecordedRequest> requests() const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout,
                       const std::string& path = {}) const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvit::test
