/*
 * Answers the wall's HTTPS requests from one shared state block, so that sign-ins, sessions, joins
 * and slots stay consistent across endpoints. A request passes through the wrapper that route()
 * installs: first a pending hold runs, then a scripted answer is returned if there is one, and
 * only otherwise does the endpoint's own handler run and change state. Handlers and the
 * test-facing setters meet at one mutex, and a condition variable wakes join polls when a
 * decision, a cancel or a stop arrives. The constructor needs the identity key and the server's
 * port before it can build the configuration, and stop() releases waiting polls before it stops
 * the server.
 */
#include "wall/test_wall_api.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace halvit::test {
namespace {

using nlohmann::json;

// Kept as arrays, not pointers, because the handlers use sizeof on them to cut the prefix off the
// request path.
constexpr char kJoinStatus[] = "/api/source-join-status/";
constexpr char kJoinCancel[] = "/api/source-join-cancel/";

std::string base64(const unsigned char* p, std::size_t n, bool urlSafe) {
  // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the extra byte that the resize drops again. For 32 bytes that is 45
  // bytes of room and 44 characters, or 43 once the URL-safe form loses its single "=".
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  if (urlSafe) {
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::string percentDecode(const std::string& s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a complete escape is decoded: "a%2Fb" becomes "a/b", while "%zz" or a "%4" at the end
    // of the string is copied as it stands. A "+" is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

json bodyOf(const RecordedRequest& req) {
  // With exceptions turned off, a malformed body parses to a discarded value, which is not an
  // object, so it reads as {} just like an array or a bare number. Handlers then see missing
  // members and use their defaults.
  json v = json::parse(req.body, nullptr, false);
  return v.is_object() ? v : json::object();
}

ScriptedResponse jsonReply(int status, const json& body) { return reply(status, body.dump()); }

}  // namespace

struct TestWallApi::Impl {
  Options options;
  std::unique_ptr<TestHttpsServer> server;
  EVP_PKEY* identity = nullptr;

  // Methods ending in Locked expect the caller to hold this mutex; it is not recursive, so they
  // cannot take it themselves. It is mutable so that const getters can lock it.
  mutable std::mutex mu;
  std::condition_variable changed;  // join decisions, or stopping
  bool stopping = false;
  std::map<std::string, std::deque<ScriptedResponse>> next;
  std::map<std::string, ScriptedResponse> always;
  std::map<std::string, std::deque<std::function<void()>>> holds;
  json config = json::object();
  json configPatch = json::object();
  struct Session {
    std::string clientId, clientLabel;
  };
  // The sessions accepted now. Revoking a token removes it here but leaves it in the issued list,
  // which is a record in order of issue.
  std::map<std::string, Session> tokens;
  std::vector<std::string> issued;
  struct Join {
    std::string clientId, clientLabel, status = "pending", token;
  };
  // Entries are never erased, so a decided or canceled request can still be polled. Reusing an id
  // replaces its entry with a fresh pending one.
  std::map<std::string, Join> joins;
  std::string nextJoinId;
  int joinCounter = 0;
  int reserved = 0;
  std::map<std::string, std::string> slots;  // stream id -> client id

  // One-shot answers are used up in the order they were queued, then the standing answer applies.
  // A queue that has run empty stays in the map, so finding the endpoint is not enough and
  // emptiness is checked too.
  std::optional<ScriptedResponse> scripted(const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(mu);
    auto n = next.find(endpoint);
    if (n != next.end() && !n->second.empty()) {
      ScriptedResponse r = n->second.front();
      n->second.pop_front();
      return r;
    }
    auto a = always.find(endpoint);
    if (a != always.end()) return a->second;
    return std::nullopt;
  }

  std::function<void()> takeHold(const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(mu);
    auto h = holds.find(endpoint);
    if (h == holds.end() || h->second.empty()) return {};
    // The callback is moved out and handed back so that it runs after the lock is released. It may
    // then call members such as decideJoin() that take the same mutex.
    std::function<void()> whileHeld = std::move(h->second.front());
    h->second.pop_front();
    return whileHeld;
  }

  std::string issueTokenLocked(const std::string& clientId, const std::string& label) {
    unsigned char raw[24];
    RAND_bytes(raw, sizeof raw);
    // 24 bytes divide evenly by 3, so the token is 32 characters with no padding to strip.
    const std::string token = base64(raw, sizeof raw, true);
    tokens[token] = {clientId, label};
    issued.push_back(token);
    return token;
  }

  ScriptedResponse signIn(const RecordedRequest& req, bool trusted) {
    const json body = bodyOf(req);
    const std::string clientId = body.value("clientId", "");
    const std::string label = body.value("clientLabel", "");
    std::lock_guard<std::mutex> lock(mu);
    // The PIN must be a JSON string: with the default options {"pin":"4321"} signs in and
    // {"pin":4321} gets 401. contains() has to come first because operator[] on a const object
    // requires the member to exist. The trusted sign-in looks at the wall's option alone and
    // ignores any PIN sent.
    if (trusted ? !options.trusted
                : !(body.contains("pin") && body["pin"].is_string() && body["pin"] == options.pin)) {
      return trusted ? jsonReply(403, {{"error", "not_trusted"}, {"message", "This machine is not trusted."}})
                     : jsonReply(401, {{"error", "invalid_pin"}, {"message", "The PIN is wrong."}});
    }
    const std::string token = issueTokenLocked(clientId, label);
    return jsonReply(200, {{"token", token}, {"clientId", clientId}, {"clientLabel", label}});
  }

  // Exactly one cookie header carrying exactly the session cookie.
  ScriptedResponse session(const RecordedRequest& req) {
    static const std::string kPrefix = "halvit_session=";
    std::lock_guard<std::mutex> lock(mu);
    const std::string cookie = req.header("Cookie");
    // Everything after the prefix is looked up as the token, so "halvit_session=abc; other=1"
    // searches for "abc; other=1" and gets 401, even if "abc" is a live session.
    if (req.headerCount("Cookie") == 1 && cookie.rfind(kPrefix, 0) == 0) {
      const auto it = tokens.find(cookie.substr(kPrefix.size()));
      if (it != tokens.end())
        return jsonReply(200, {{"token", it->first},
                               {"clientId", it->second.clientId},
                               {"clientLabel", it->second.clientLabel}});
    }
    return jsonReply(401, {{"error", "invalid_token"}, {"message", "The session is not known."}});
  }

  ScriptedResponse requestJoin(const RecordedRequest& req) {
    const json body = bodyOf(req);
    std::lock_guard<std::mutex> lock(mu);
    // An id set by the test serves one request and is then cleared; the counter moves only when it
    // generates an id, so the first generated one is "join-1" however many preset ids came before.
    std::string id = nextJoinId.empty() ? "join-" + std::to_string(++joinCounter) : nextJoinId;
    nextJoinId.clear();
    joins[id] = {body.value("clientId", ""), body.value("clientLabel", ""), "pending", ""};
    return jsonReply(200, {{"requestId", id}});
  }

  // Long poll: a pending request is held until it is decided or the hold ends.
  ScriptedResponse joinStatus(const RecordedRequest& req) {
    // sizeof counts the terminating NUL, so one less is the offset where the id starts:
    // "/api/source-join-status/join-1" yields "join-1".
    const std::string id = percentDecode(req.path.substr(sizeof kJoinStatus - 1));
    std::unique_lock<std::mutex> lock(mu);
    auto it = joins.find(id);
    if (it == joins.end()) return jsonReply(404, {{"status", "expired"}});
    // The wait gives up the mutex, which lets decideJoin() and cancelJoin() in meanwhile. The
    // condition variable is shared by the polls of all requests, so each wake-up checks this
    // request's own status again. If the hold runs out, the answer is still 200, with status
    // "pending", and the client has to poll again.
    changed.wait_for(lock, options.joinHold, [&] {
      return stopping || joins[id].status != "pending";
    });
    const Join& j = joins[id];
    json body = {{"status", j.status}};
    if (j.status == "approved")
      body.update({{"token", j.token}, {"clientId", j.clientId}, {"clientLabel", j.clientLabel}});
    return jsonReply(200, body);
  }

  ScriptedResponse cancelJoin(const RecordedRequest& req) {
    const std::string id = percentDecode(req.path.substr(sizeof kJoinCancel - 1));
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = joins.find(id);
      if (it == joins.end()) return jsonReply(404, {{"error", "unknown_request"}});
      // A request already decided keeps its status, so a cancel that arrives after an approval
      // does not undo it, yet is still answered with 200.
      if (it->second.status == "pending") it->second.status = "canceled";
    }
    changed.notify_all();
    return jsonReply(200, json::object());
  }

  ScriptedResponse reserveSlot(const RecordedRequest& req) {
    const json body = bodyOf(req);
    std::lock_guard<std::mutex> lock(mu);
    const std::string streamId = body.value("streamId", "");
    // A stream that already holds a slot may reserve again even when the wall is full. With 2
    // slots held by streams a and b, a second request for a succeeds and updates its client id,
    // while one for c gets 409 until a or b is released.
    if (!slots.count(streamId) && static_cast<int>(slots.size()) >= options.slots)
      return jsonReply(409, {{"ok", false},
                             {"reason", "slot_unavailable"},
                             {"message", "Every slot of the wall is taken."},
                             {"retryAfterMs", options.retryAfterMs}});
    slots[streamId] = body.value("clientId", "");
    return jsonReply(200, {{"ok", true}});
  }

  ScriptedResponse releaseSlot(const RecordedRequest& req) {
    const json body = bodyOf(req);
    std::lock_guard<std::mutex> lock(mu);
    // Erasing an unknown stream id does nothing, so a repeated release is also answered with ok.
    slots.erase(body.value("streamId", ""));
    return jsonReply(200, {{"ok", true}});
  }

  json sourceConfigLocked() const {
    // The patch is applied to a copy at each read, so the base stays intact and later
    // setSignaling() calls still reach it. For a member present in both, the patch wins.
    json c = config;
    c.merge_patch(configPatch);
    return c;
  }

  // Takes no lock, because continueAs() calls it with the mutex already held.
  std::string publicKey(bool urlSafe) const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(identity, raw, &len);
    return base64(raw, len, urlSafe);
  }

  void route(const std::string& endpoint, TestHttpsServer::Handler own, bool prefix = false) {
    auto handler = [this, endpoint, own](const RecordedRequest& req) {
      // The hold runs before the script lookup, so a callback that calls scriptNext() for this
      // endpoint can still choose the answer to the very request being held.
      if (const auto whileHeld = takeHold(endpoint)) whileHeld();
      // A scripted answer replaces the handler completely: a scripted 200 for a sign-in issues no
      // token, and one for a reservation takes no slot.
      if (auto r = scripted(endpoint)) return *r;
      return own(req);
    };
    if (prefix)
      server->onPrefix(endpoint, handler);
    else
      server->on(endpoint, handler);
  }
};

TestWallApi::TestWallApi() : TestWallApi(Options{}) {}

TestWallApi::TestWallApi(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.options = options;
  d.identity = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!d.identity) throw std::runtime_error("test wall api: no Ed25519 key");
  TestHttpsServer::Options serverOptions;
  serverOptions.freshCertificate = options.freshCertificate;
  serverOptions.ipv6 = options.ipv6;
  serverOptions.ipv4 = options.ipv4;
  serverOptions.port = options.port;
  d.server = std::make_unique<TestHttpsServer>(serverOptions);
  // Signaling starts out pointing at the API's own port with TLS, until setSignaling() names
  // another endpoint.
  d.config = {{"signalingPort", d.server->port()},
              {"signalingPath", "/signal"},
              {"signalingTls", true},
              {"codecDefault", "vp8"},
              {"pinRequired", !options.trusted},
              {"joinRequestsEnabled", true},
              {"clientIsTrusted", options.trusted},
              {"sourceProtocol", {{"version", 2}, {"minSupported", 1}}},
              {"systemId", options.systemId},
              {"discoveryPubKey", d.publicKey(options.urlSafeDiscoveryKey)},
              {"wallDecode",
               {{"known", true},
                {"codecs", json::array({{{"codec", "VP8"}, {"hardware", false}, {"backend", "software"},
                                         {"maxWidth", 3840}, {"maxHeight", 2160}}})}}},
              {"iceServers", json::array()}};

  d.route("/api/source-auth", [&d](const RecordedRequest& r) { return d.signIn(r, false); });
  d.route("/api/source-trusted-auth", [&d](const RecordedRequest& r) { return d.signIn(r, true); });
  d.route("/api/source-session", [&d](const RecordedRequest& r) { return d.session(r); });
  d.route("/api/source-request-join", [&d](const RecordedRequest& r) { return d.requestJoin(r); });
  d.route(kJoinStatus, [&d](const RecordedRequest& r) { return d.joinStatus(r); }, true);
  d.route(kJoinCancel, [&d](const RecordedRequest& r) { return d.cancelJoin(r); }, true);
  d.route("/api/source-config", [&d](const RecordedRequest&) {
    std::lock_guard<std::mutex> lock(d.mu);
    return jsonReply(200, d.sourceConfigLocked());
  });
  d.route("/api/reserve-slot", [&d](const RecordedRequest& r) { return d.reserveSlot(r); });
  d.route("/api/release-slot", [&d](const RecordedRequest& r) { return d.releaseSlot(r); });
  d.route("/api/server-time", [](const RecordedRequest&) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return jsonReply(200, {{"serverTime", now.count()}});
  });
  d.route("/api/client-log", [](const RecordedRequest&) { return jsonReply(200, json::object()); });
}

TestWallApi::~TestWallApi() {
  stop();
  // The key is a raw pointer that Impl does not release, so this wall's reference is dropped here,
  // whether it came from key generation or from continueAs().
  EVP_PKEY_free(impl_->identity);
}

void TestWallApi::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Set under the mutex so that a poll cannot check the flag, miss the notification and then
    // sleep on. Held polls return now instead of sitting out the rest of joinHold.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server->stop();
}

int TestWallApi::port() const { return impl_->server->port(); }
std::string TestWallApi::host() const { return impl_->options.ipv6 ? "::1" : impl_->options.ipv4; }
std::string TestWallApi::address() const {
  return (impl_->options.ipv6 ? "[::1]:" : impl_->options.ipv4 + ":") + std::to_string(port());
}
std::string TestWallApi::certSha256() const { return impl_->server->certSha256(); }
void TestWallApi::replaceCertificate() { impl_->server->replaceCertificate(); }

void TestWallApi::scriptNext(const std::string& endpoint, ScriptedResponse response) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->next[endpoint].push_back(std::move(response));
}

void TestWallApi::scriptAlways(const std::string& endpoint, ScriptedResponse response) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->always[endpoint] = std::move(response);
}

// Drops holds that have not started as well; one already taken by a request runs to its end.
// Configuration patches stay in force.
void TestWallApi::clearScripts() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->next.clear();
  impl_->always.clear();
  impl_->holds.clear();
}

void TestWallApi::holdNext(const std::string& endpoint, std::function<void()> whileHeld) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->holds[endpoint].push_back(std::move(whileHeld));
}

void TestWallApi::setSignaling(int port, const std::string& path, bool tls) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->config["signalingPort"] = port;
  impl_->config["signalingPath"] = path;
  impl_->config["signalingTls"] = tls;
}

// Patching the same top-level member twice replaces the first patch instead of merging with it:
// {"wallDecode":{"known":false}} followed by {"wallDecode":{"codecs":[]}} serves "known" as true
// again.
void TestWallApi::patchSourceConfig(const nlohmann::json& patch) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Kept member by member, nulls included, so that a null removes the
  // member from the configuration served.
  for (const auto& [key, value] : patch.items()) impl_->configPatch[key] = value;
}

nlohmann::json TestWallApi::sourceConfig() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->sourceConfigLocked();
}

void TestWallApi::continueAs(const TestWallApi& earlier) {
  // The sessions are copied out under the other wall's lock before this wall's lock is taken, so
  // the two mutexes are never held together and cannot deadlock against each other. Joins, slots
  // and the issued list are not carried over.
  std::map<std::string, Impl::Session> sessions;
  {
    std::lock_guard<std::mutex> lock(earlier.impl_->mu);
    sessions = earlier.impl_->tokens;
  }
  // Both walls end up owning the same key, each with its own reference, so either may be destroyed
  // first.
  EVP_PKEY_up_ref(earlier.impl_->identity);
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (auto& [token, session] : sessions) impl_->tokens[token] = session;
  EVP_PKEY_free(impl_->identity);
  impl_->identity = earlier.impl_->identity;
  // The served configuration holds the key as text, so it must be written again after the swap, in
  // the encoding this wall was set up with.
  impl_->config["discoveryPubKey"] = impl_->publicKey(impl_->options.urlSafeDiscoveryKey);
}

std::vector<std::string> TestWallApi::issuedTokens() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->issued;
}

void TestWallApi::revokeToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->tokens.erase(token);
}

void TestWallApi::setNextJoinRequestId(const std::string& id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->nextJoinId = id;
}

void TestWallApi::decideJoin(const std::string& requestId, const std::string& status) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->joins.find(requestId);
    if (it == impl_->joins.end()) return;
    it->second.status = status;
    // The token is issued in the same locked step as the status change, so a poll that sees
    // "approved" also finds its token. Approving a request twice issues a second token, and the
    // first remains a valid session.
    if (status == "approved")
      it->second.token = impl_->issueTokenLocked(it->second.clientId, it->second.clientLabel);
  }
  impl_->changed.notify_all();
}

std::string TestWallApi::joinState(const std::string& requestId) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->joins.find(requestId);
  return it == impl_->joins.end() ? std::string() : it->second.status;
}

int TestWallApi::reservedSlots() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(impl_->slots.size());
}

std::string TestWallApi::discoveryPubKey(bool urlSafe) const { return impl_->publicKey(urlSafe); }

std::string TestWallApi::sign(std::string_view bytes) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // Ed25519 does its own hashing, so no digest is named and the message must be passed in a single
  // EVP_DigestSign call. The 64-byte signature becomes 86 characters once its padding is stripped.
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->identity) == 1 &&
                  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(bytes.data()),
                                 bytes.size()) == 1;
  // Freed ahead of the check so that the throwing path does not leak the context; a null context
  // is accepted.
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("test wall api: signing failed");
  return base64(sig, len, true);
}

std::vector<RecordedRequest> TestWallApi::requests(const std::string& path) const {
  return impl_->server->requests(path);
}

std::vector<RecordedRequest> TestWallApi::requests() const { return impl_->server->requests(); }

bool TestWallApi::waitForRequests(std::size_t count, std::chrono::milliseconds timeout,
                                  const std::string& path) const {
  return impl_->server->waitForRequests(count, timeout, path);
}

}  // namespace halvit::test
