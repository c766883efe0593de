#pragma once
// The client of the wall server's HTTPS source API under "/api/": sign-in
// (PIN, trusted machine, join request), the session check, the source
// configuration, slots and the start of the clock synchronisation.
//
// Every call is one blocking request on the caller's thread (the join status
// long poll can hold it for up to 40 s) and returns a plain record; nothing
// throws and nothing is retried here. Any thread may call any member.
//
// Each call is for one wall (WallTarget), read once: the calls without one
// take the endpoint set at their start. A call for a wall that is no longer
// the endpoint set is refused without a request (status 0), so work read
// for one wall never reaches the next; its URL is built from the wall
// itself, so a switch after that check cannot redirect it either. Neither
// a session token nor a join request id is ever logged.
#include <mutex>
#include <string>

#include "diagnostics/http_client.h"
#include "wall/wall_api_records.h"
#include "wall/wall_target.h"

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

  // The endpoint set now, as the wall requests are made for: no pin, no token.
  WallTarget target() const;

  AuthResponse authWithPin(const WallTarget& wall, const std::string& pin);
  AuthResponse authWithPin(const std::string& pin) { return authWithPin(target(), pin); }
  AuthResponse authTrusted(const WallTarget& wall);
  AuthResponse authTrusted() { return authTrusted(target()); }
  // The wall's token travels as the cookie "halvit_session", and only over
  // its kept certificate: without a pin, or with a token holding bytes a
  // cookie cannot carry, it is refused without a request (status 0, error
  // "invalid_token").
  AuthResponse checkSession(const WallTarget& wall);

  JoinRequestResponse requestJoin(const WallTarget& wall);
  JoinRequestResponse requestJoin() { return requestJoin(target()); }
  // One long poll (up to 40 s); the id travels percent-encoded in the path.
  JoinStatus joinStatus(const WallTarget& wall, const std::string& requestId);
  JoinStatus joinStatus(const std::string& requestId) { return joinStatus(target(), requestId); }
  void cancelJoin(const WallTarget& wall, const std::string& requestId);
  void cancelJoin(const std::string& requestId) { cancelJoin(target(), requestId); }

  // Without a host: a default record (ok false) and no request. An answer
  // whose signaling port or path cannot be dialled is refused (default
  // record, ok false) with a log line saying why.
  SourceConfig fetchSourceConfig(const WallTarget& wall);
  SourceConfig fetchSourceConfig() { return fetchSourceConfig(target()); }
  // True when "/api/source-config" answers 200; false without a host.
  bool isReachable();
  // `sourceType` is "screen", "window" or "camera".
  SlotReservation reserveSlot(const WallTarget& wall, const std::string& streamId,
                              const std::string& sourceType);
  SlotReservation reserveSlot(const std::string& streamId, const std::string& sourceType) {
    return reserveSlot(target(), streamId, sourceType);
  }
  void releaseSlot(const WallTarget& wall, const std::string& streamId);
  void releaseSlot(const std::string& streamId) { releaseSlot(target(), streamId); }

  // Synchronises the process-wide server clock with this wall (five samples,
  // then every hour on the clock's own thread, started once per process);
  // false without a host or when no sample came back.
  bool startClockSync(const WallTarget& wall);
  bool startClockSync() { return startClockSync(target()); }

  static constexpr int kDefaultPort = 8443;
  static constexpr int kJoinStatusReceiveMs = 40000;

 private:
  struct Endpoint {
    std::string baseUrl;
    bool hasHost = false;
  };
  Endpoint endpoint() const;
  // "https://host:port" of `wall` while it is the endpoint set; empty, with
  // a log line naming `what`, when it has no host or another wall is set.
  std::string baseFor(const WallTarget& wall, const char* what) const;
  // One request for `wall` over its kept certificate when it names one;
  // status 0 without a request when `wall` is not the endpoint set.
  HttpResponse send(const WallTarget& wall, const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers, const std::string& body,
                    HttpRequestOptions options = {}, const std::string& logPath = {}) const;

  mutable std::mutex mu_;
  std::string clientId_;     // guarded by mu_
  std::string clientLabel_;  // guarded by mu_
  std::string host_;         // guarded by mu_
  int port_ = kDefaultPort;  // guarded by mu_
};

}  // namespace halvit
