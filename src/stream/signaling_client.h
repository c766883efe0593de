#pragma once
// The client end of one source's signaling WebSocket to the wall: TCP (IPv4),
// optional TLS with the wall's certificate pinned, the HTTP upgrade, masked
// frames out, and two threads of its own: a reader that parses the wall's
// frames, dispatches its messages and redials whenever the connection is
// lost (250 ms after a loss, then 1, 2, 4, 5, 5 ... s between failed
// attempts; a connection lost within 5 s of being made counts as a failed
// attempt), and a keep-alive thread that pings every 20 s. A connection
// that hears nothing for three keep-alive periods counts as lost.
//
// A host name is looked up on a thread of its own that the client leaves
// behind when it closes or the lookup outlasts the connect time, so close()
// never waits for a slow name server.
//
// Threads: connect and close from the owner's thread; the send operations
// from any thread (each frame is written whole under the socket mutex);
// every callback on the reader thread. Lock order: capture-configuration
// mutex, socket mutex, then the TLS connection's own.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/log_repeat_limit.h"
#include "stream/signaling_messages.h"

namespace halvit {

class SignalingSocket;
class TlsConnection;

// Every timer of the connection. Tests shorten them (scaled) rather than wait.
struct SignalingTimings {
  int connectTimeoutMs = 4000;
  int connectPollMs = 200;
  int tlsHandshakeMs = 5000;
  int upgradeAnswerMs = 5000;
  int writeWaitMs = 5000;  // no write progress for this long: connection lost
  int reconnectInitialMs = 1000;
  int reconnectMaxMs = 5000;
  int lostPauseMs = 250;
  // A connection lost sooner than this after it was made counts as a failed
  // dial: a wall that accepts and drops at once gets the growing back-off.
  int stableConnectionMs = 5000;
  int keepaliveMs = 20000;
  int keepaliveStepMs = 100;
  int pauseStepMs = 50;
  int silentKeepalivePeriods = 3;
  // close(): how long the close frame may wait for the socket and then for
  // the wall's answer before the connection is cut anyway.
  int closeLingerMs = 500;
  // Called with each pause the reader takes before a redial (test observer).
  std::function<void(int ms)> onPause;
  // Looks a host name up to an IPv4 address in dotted form ("" when it has
  // none); may block. Null: the system's resolver. Tests stand in for it.
  std::function<std::string(const std::string& host)> lookUpHost;

  // Every duration times `factor` (at least 1 ms).
  SignalingTimings scaled(double factor) const;
};

class SignalingClient {
 public:
  SignalingClient();
  explicit SignalingClient(SignalingTimings timings);
  ~SignalingClient();
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;

  // Blocks until connected (true) or failed. While running it returns whether
  // the connection is up without dialing; after a protocol mismatch, false.
  bool connect(const std::string& host, int port, const std::string& path, bool useTls,
               const std::string& clientId, const std::string& clientLabel,
               const std::string& token, std::vector<SignalingStream> streams,
               SignalingCallbacks callbacks);
  // Before connect: every TLS connection (the first and each redial) is
  // taken only when the wall shows this certificate, the one kept for the
  // wall the token is for; empty: its host's pin alone decides.
  void holdToCertificate(std::string sha256) { keptSha256_ = std::move(sha256); }
  // Tells the wall the connection ends normally (a close frame, code 1000)
  // and gives it a moment to answer, then stops both threads and closes the
  // connection. From a callback it cannot wait for the reader: the
  // destructor then waits for it instead, unless the destructor itself runs
  // on that thread.
  void close();
  // From any thread: a connect() under way gives up within a pause step and
  // returns false, and no later connect() dials. A connection already made
  // stays up; close() still ends the client.
  void abortConnect();
  // Drops the socket; the reader notices, reports the loss and redials.
  void forceReconnect();
  // One text frame; false without a connection or when the write failed
  // (the connection then counts as lost).
  bool sendJson(const std::string& text);

  void sendHello();
  void sendOffer(const std::string& streamId, const std::string& sdp);
  void sendIceCandidate(const IceCandidate& candidate);
  void sendStreamPath(const std::string& streamId, const std::string& localCandidateType,
                      const std::string& relayProtocol);
  void sendStreamStatus(const std::string& streamId, const std::string& content,
                        std::int64_t since);
  // Also renames the stream for later hellos.
  void sendRenameStream(const std::string& streamId, const std::string& streamLabel,
                        const std::string& sourceType);
  void sendCaptureConfig();
  void setCaptureConfig(const std::string& streamId, const std::string& scalabilityMode,
                        int topWidth, int topHeight, int baseWidth, int baseHeight);
  // The captured size, from the transport's statistics tick.
  void reportNativeSize(const std::string& streamId, int width, int height, bool initIfUnset);

  bool isConnected() const { return connected_.load(); }
  std::string peerId() const;
  int serverProtocolVersion() const { return serverProtocolVersion_.load(); }

 private:
  // `failure` says why a dial failed, for the redial log.
  bool dial(std::string& failure);
  // Why the upgrade did not happen, from what of the answer came (its head
  // ending at `headEnd`, npos when it did not end); empty when it did.
  std::string upgradeFailure(const std::string& answer, std::size_t headEnd, const std::string& key,
                             bool timedOut, int readError) const;
  // For a plain dial that met a silent close or reset: what a TLS wall does.
  std::string tlsHint() const;
  // Pins a first contact's certificate now that the peer answered as a wall,
  // or marks the host's pin as used; false when another pin won meanwhile.
  bool confirmWallCertificate(const TlsConnection& tls, std::string& failure);
  // The wall's address: an IPv4 or IPv6 literal as it is (an IPv6 one with
  // or without its brackets), a name's first IPv4 address; false with
  // `failure` set when the name has none or no answer came within the
  // connect time, or at once when closed.
  bool resolve(sockaddr_storage& address, socklen_t& length, std::string& failure) const;
  // The request with `key` as its Sec-WebSocket-Key; empty when the host or
  // path cannot go into one.
  std::string buildUpgradeRequest(const std::string& key) const;
  // The host without the brackets of an IPv6 literal: what the resolver and
  // TLS take (the Host header keeps them).
  std::string bareHost() const;
  void readerLoop(std::uint64_t generation);
  void keepaliveLoop(std::uint64_t generation);
  bool live(std::uint64_t generation) const;
  void sleepWhileRunning(int ms);
  void pauseBeforeRedial(int ms);
  // Drops `current` (closing it once nobody reads it) and reports the loss
  // once, with `reason` in its event; true when this call reported it.
  bool endConnection(std::shared_ptr<SignalingSocket>& current, const char* lossText,
                     const std::string& reason);
  std::string endpointText() const;  // host:port/path
  // Stream and client ids for the structured events.
  std::string firstStreamId() const;
  bool writeFrame(const std::string& frame);
  bool writeFrameLocked(const std::string& frame);  // socketMutex_ held
  // Builds the message with the peer id under the socket mutex, so it names
  // the wall of the connection it goes out on, never the one before.
  bool sendForPeer(const std::function<std::string(const std::string& peerId)>& build);
  std::string helloMessage() const;
  // The close frame of close(); clears running_ under the socket mutex, so
  // the reader leaves on the wall's answer instead of redialling. True when
  // the frame went out.
  bool sayGoodbye();
  // A close frame with `payload` on `current` when it is still the
  // connection and nothing has closed its sending side; nothing goes out
  // after it.
  void sendClose(const std::shared_ptr<SignalingSocket>& current, const std::string& payload);
  // Shuts the socket down (waking the reader) and forgets it.
  void dropSocket();
  void forgetSocketLocked();  // socketMutex_ held
  // Shuts the current socket down without its mutex, so a write that waits
  // for a stalled wall (holding the mutex) fails at once.
  void wakeWriter();
  void dispatchMessage(const std::string& text);
  void onProtocolMismatch(const std::string& reason, const std::string& message);
  void sendCaptureConfigLocked();

  const SignalingTimings timings_;

  std::shared_ptr<SignalingSocket> socket_;  // guarded by socketMutex_; null = no connection
  std::atomic<bool> connected_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> mismatch_{false};
  std::atomic<bool> aborted_{false};
  std::atomic<std::uint64_t> generation_{0};  // a detached reader of an earlier run stops
  std::thread reader_;
  std::thread keepalive_;
  // Ready once the reader has left; the destructor waits on it when close()
  // had to detach the reader (called from one of its callbacks).
  std::shared_future<void> readerDone_;
  std::thread::id detachedReader_;
  // The socket, the leftover bytes and every frame write. Timed: close()
  // gives up its close frame rather than wait out a write to a stalled wall.
  std::timed_mutex socketMutex_;
  std::string leftover_;    // guarded by socketMutex_: frames behind the upgrade answer
  // The socket as well, readable without socketMutex_ (set and cleared under it).
  std::atomic<std::shared_ptr<SignalingSocket>> wakeable_;

  // The peer id and the stream list; taken inside socketMutex_, never around it.
  mutable std::mutex stateMutex_;
  std::string peerId_;  // "" on a new connection until the wall's "connected"
  std::atomic<int> serverProtocolVersion_{1};

  std::mutex captureMutex_;
  CaptureConfig capture_;  // guarded by captureMutex_

  // The lines the wall's messages lead to, a minute: a few hundred in all,
  // whatever the kinds, and of each kind what the client acts on
  // generously, what it drops or does not know sparingly. Shared with work a
  // message hands to other threads.
  std::shared_ptr<LineBudget> wallLines_ = std::make_shared<LineBudget>(200);
  std::shared_ptr<LogRepeatLimit> messageLines_ =
      std::make_shared<LogRepeatLimit>(120, std::chrono::seconds(60), wallLines_);
  std::shared_ptr<LogRepeatLimit> noiseLines_ = std::make_shared<LogRepeatLimit>(10, std::chrono::seconds(60), wallLines_);

  std::string clientId_;
  std::string clientLabel_;
  std::string token_;
  std::string keptSha256_;
  std::vector<SignalingStream> streams_;  // guarded by stateMutex_
  SignalingCallbacks callbacks_;

  std::string host_;
  std::string path_;
  int port_ = 0;
  bool useTls_ = false;
};

}  // namespace halvit
