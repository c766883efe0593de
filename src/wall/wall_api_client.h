#pragma once
// The client of the wall server's HTTPS source API under "/api/": sign-in
// (PIN, trusted machine, join request), the session check, the source
// configuration, slots and the start of the clock synchronisation.
//
// Every call is one blocking request on the caller's thread (the join status
// long poll can hold it for up to 40 s) and returns a plain record; nothing
// throws and nothing is retried here. Any thread may call any member: the
// endpoint is copied under a lock at the start of each call. Neither a
// session token nor a join request id is ever logged.
#include <mutex>
#include <string>

#include "diagnostics/http_client.h"
#include "wall/wall_api_records.h"

namespace halvit {

class WallApiClient {
 public:
  WallApiClient(std::string clientId, std::string clientLabel);

  // A port of 0 or less means 8443.
  void setEndpoint(std::string host, int port);
  // "https://" + host + ":" + port; a bare IPv6 address gets its brackets.
  std::string baseUrl() const;
  std::string host() const;
  int port() const;
  std::string clientId() const;
  std::string clientLabel() const;
  // The label later requests carry (the user renamed this client).
  void setClientLabel(std::string label);

  AuthResponse authWithPin(const std::string& pin);
  AuthResponse authTrusted();
  // The token travels as the cookie "halvit_session"; a token holding bytes
  // a cookie cannot carry is refused without a request (status 0, error
  // "invalid_token").
  AuthResponse checkSession(const std::string& token);

  JoinRequestResponse requestJoin();
  // One long poll (up to 40 s); the id travels percent-encoded in the path.
  JoinStatus joinStatus(const std::string& requestId);
  void cancelJoin(const std::string& requestId);

  // Without a host: a default record (ok false) and no request. An answer
  // whose signaling port or path cannot be dialled is refused (default
  // record, ok false) with a log line saying why.
  SourceConfig fetchSourceConfig();
  // True when "/api/source-config" answers 200; false without a host.
  bool isReachable();
  // `sourceType` is "screen", "window" or "camera".
  SlotReservation reserveSlot(const std::string& streamId, const std::string& sourceType);
  void releaseSlot(const std::string& streamId);

  // Synchronises the process-wide server clock with this wall (five samples,
  // then every hour on the clock's own thread, started once per process);
  // false without a host or when no sample came back.
  bool startClockSync();

  static constexpr int kDefaultPort = 8443;
  static constexpr int kJoinStatusReceiveMs = 40000;

 private:
  struct Endpoint {
    std::string baseUrl;
    bool hasHost = false;
  };
  Endpoint endpoint() const;
  HttpResponse post(const std::string& path, const std::string& body,
                    const std::string& logPath = {}) const;

  mutable std::mutex mu_;
  std::string clientId_;     // guarded by mu_
  std::string clientLabel_;  // guarded by mu_
  std::string host_;         // guarded by mu_
  int port_ = kDefaultPort;  // guarded by mu_
};

}  // namespace halvit
