/*
 * Carries signalling between a test wall and a page in a browser over plain HTTP on loopback. One
 * thread looks through the wall's connections every 5 ms and queues the client's offers and
 * candidates as JSON. The other serves the page, hands it the queue on /poll, and takes its
 * answers, candidates, states and measurements on /post. The two threads and the test's own calls
 * share the queue, counts and reports under `mu`, and a test can sleep on `cv` until a report
 * satisfies it.
 */
#include "wall/browser_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback.h"

namespace halvit::test {

using namespace std::chrono_literals;

// Both threads hold a bare pointer to this object, so they must be joined before it goes. The
// queue, counts, reports and stamps belong under `mu`; the two flags are atomic because they are
// read without it.
struct BrowserRelay::Impl {
  TestWall& wall;
  std::string page;
  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread server;
  std::thread reader;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  nlohmann::json toPage = nlohmann::json::array();  // waiting for the page's next poll
  int offers = 0;
  int answers = 0;
  // The data of the newest connection that reported, while its `reports` field counts the reports
  // of all connections together.
  BrowserReport latest;
  // Highest connection number seen in a report. It never falls, so a late report from an older
  // connection cannot replace `latest`.
  int latestConnection = -1;
  std::map<int, BrowserReport> perConnection;
  std::vector<BrowserStateChange> changes;
  std::vector<StampedFrame> stamped;
  std::atomic<bool> requestOffers{false};
  PathRewrite path;  // set before the client connects

  // Each "a=candidate:" line of `sdp` as `rewrite` makes it, dropped when empty.
  static std::string rewriteCandidates(const std::string& sdp,
                                       const std::function<std::string(const std::string&)>& rewrite) {
    std::string out;
    std::size_t at = 0;
    while (at < sdp.size()) {
      std::size_t end = sdp.find('\n', at);
      // `end` goes one past the newline, so other lines are copied with their endings intact; a
      // last line without a newline runs to the end of the text.
      end = end == std::string::npos ? sdp.size() : end + 1;
      std::string line = sdp.substr(at, end - at);
      at = end;
      if (line.rfind("a=candidate:", 0) == 0) {
        // The callback sees the bare "candidate:..." text, without the "a=" and the line ending,
        // which is the form an ice_candidate message carries too.
        std::string body = line.substr(2);
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        // A null `rewrite` yields an empty string and so removes every candidate line; fromPage
        // uses this to strip an answer.
        const std::string made = rewrite ? rewrite(body) : std::string();
        if (made.empty()) continue;
        line = "a=" + made + "\r\n";
      }
      out += line;
    }
    return out;
  }

  Impl(TestWall& w, std::string html) : wall(w), page(std::move(html)) {}

  // ---- The wall's side: the client's messages go to the page ----

  void readLoop() {
    // Holds the index of the next message to relay for each connection. After three messages it
    // stands at 3, so the next look relays only from the fourth on. Only this thread uses it, so
    // it needs no lock.
    std::map<int, std::size_t> seen;
    std::map<int, bool> toldClosed;
    while (!stopping) {
      for (const auto& connection : wall.connections()) {
        std::size_t& next = seen[connection.index];
        // Messages are relayed before the close is looked at, so the page hears of a connection's
        // end after the messages found with it.
        while (next < connection.messages.size())
          fromClient(connection.index, connection.messages[next++]);
        // A wall drops the peer connection of a stream whose connection ended.
        if (connection.closedAt && !toldClosed[connection.index]) {
          toldClosed[connection.index] = true;
          std::lock_guard<std::mutex> lock(mu);
          toPage.push_back({{"type", "closed"}, {"conn", connection.index}});
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  void fromClient(int connection, const std::string& text) {
    // With exceptions off, text that is not JSON gives a discarded value, which is no object and
    // is passed over.
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    const std::string type = message.value("type", "");
    // The hello itself is not relayed; it only triggers the request for a new offer on the same
    // connection.
    if (type == "hello" && requestOffers) wall.sendTo(connection, R"({"type":"request_reoffer"})");
    if (type != "offer" && type != "ice_candidate") return;
    // The page sends this number back with its answer, which lets toClient pick the right
    // connection when several are open.
    message["conn"] = connection;
    if (path.clientCandidate && type == "ice_candidate") {
      const std::string made = path.clientCandidate(message.value("candidate", ""));
      if (made.empty()) return;
      message["candidate"] = made;
    }
    if (path.clientCandidate && type == "offer") {
      const std::string sdp = message.value("sdp", "");
      // The observer gets the SDP as the client wrote it, before its candidates are rewritten.
      if (path.offer) path.offer(sdp);
      message["sdp"] = rewriteCandidates(sdp, path.clientCandidate);
    }
    // Taken only now, so the callbacks above run without the lock. Count and queue change
    // together: once offersRelayed shows an offer, it has been queued for the page.
    std::lock_guard<std::mutex> lock(mu);
    if (type == "offer") ++offers;
    toPage.push_back(message);
  }

  // Back on the connection the page answers, or the latest one.
  void toClient(const nlohmann::json& fromPage, const std::string& text) {
    const auto conn = fromPage.find("conn");
    if (conn != fromPage.end() && conn->is_number_integer())
      wall.sendTo(conn->get<int>(), text);
    else
      wall.send(text);
  }

  // ---- The page's side: plain HTTP, one request per connection ----

  void serveLoop() {
    while (!stopping) {
      // The 20 ms limit lets the loop notice `stopping` even when no browser connects.
      pollfd p{listenFd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Requests are handled one after another on this thread, so a silent peer must not block a
      // read or a write for good.
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      handle(fd);
      ::close(fd);
    }
  }

  void handle(int fd) {
    std::string data;
    char buf[8192];
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      // A closed or timed-out connection ends the request without a reply, as do headers that pass
      // 1 MiB with no blank line.
      if (n <= 0 || data.size() > (1 << 20)) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, end);
    std::size_t length = 0;
    for (std::string name : {"Content-Length: ", "content-length: "}) {
      const auto at = head.find(name);
      if (at != std::string::npos) length = std::stoul(head.substr(at + name.size()));
    }
    // The first reads may already hold part of the body. With a length of 10 and 4 bytes here, the
    // loop waits for the other 6.
    std::string body = data.substr(end + 4);
    while (body.size() < length) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      body.append(buf, static_cast<std::size_t>(n));
    }
    const auto space = head.find(' ');
    const std::string method = head.substr(0, space);
    // For "GET /poll?x=1 HTTP/1.1" the spaces are at 3 and 13, so 9 characters from 4 give
    // "/poll?x=1", and the next line leaves "/poll".
    std::string path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    path = path.substr(0, path.find('?'));  // the page's query is its own

    if (method == "GET" && (path == "/" || path == "/index.html")) {
      return reply(fd, "200 OK", "text/html; charset=utf-8", page);
    }
    if (method == "GET" && path == "/clock") {
      // The same steady clock stamps the state changes in fromPage, so times the page derives from
      // this one can be compared with them.
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      const double ms = std::chrono::duration<double, std::milli>(now).count();
      return reply(fd, "200 OK", "text/plain", std::to_string(ms));
    }
    if (method == "GET" && path == "/poll") {
      std::string out;
      {
        // Copying and emptying under one lock keeps a message queued by the other thread from
        // falling between the two. Each message is handed out once.
        std::lock_guard<std::mutex> lock(mu);
        out = toPage.dump();
        toPage = nlohmann::json::array();
      }
      return reply(fd, "200 OK", "application/json", out);
    }
    if (method == "POST" && path == "/post") {
      // Done before the reply, so a page that waits for the 204 before posting again keeps its
      // messages in order.
      fromPage(body);
      return reply(fd, "204 No Content", "text/plain", "");
    }
    reply(fd, "404 Not Found", "text/plain", "not found");
  }

  static void reply(int fd, const std::string& status, const std::string& type,
                    const std::string& body) {
    const std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                            "\r\nCache-Control: no-store\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::size_t off = 0;
    while (off < out.size()) {
      // A send may take only part of the text, hence the offset. MSG_NOSIGNAL turns a closed
      // browser connection into an error here instead of a SIGPIPE that would end the test
      // process.
      const auto n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  void fromPage(const std::string& text) {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    const std::string type = message.value("type", "");
    if (type == "answer") {
      std::string sdp = message.value("sdp", "");
      // With a page rewrite set, the answer goes out bare and the callback's candidates follow as
      // separate messages, after the answer they belong to.
      if (path.pageCandidates) sdp = rewriteCandidates(sdp, nullptr);
      toClient(message, nlohmann::json{{"type", "answer"}, {"sdp", sdp}}.dump());
      if (path.pageCandidates) {
        for (const auto& candidate : path.pageCandidates(sdp)) {
          toClient(message, nlohmann::json{{"type", "ice_candidate"},
                                           {"candidate", candidate},
                                           {"sdpMid", "0"},
                                           {"sdpMLineIndex", 0}}
                                .dump());
        }
      }
      // Counted after sending, so a test that sees the count knows the answer was already passed
      // to the wall; the lock is not held during the sends.
      std::lock_guard<std::mutex> lock(mu);
      ++answers;
    } else if (type == "ice_candidate") {
      // The callback's candidates stand in for the page's own, which would otherwise open the path
      // the test means to replace.
      if (path.pageCandidates) return;
      toClient(message, nlohmann::json{{"type", "ice_candidate"},
                                       {"candidate", message.value("candidate", "")},
                                       {"sdpMid", message.value("sdpMid", "")},
                                       {"sdpMLineIndex", message.value("sdpMLineIndex", 0)}}
                            .dump());
    } else if (type == "state") {
      std::lock_guard<std::mutex> lock(mu);
      // The time is that of arrival at the relay, not of the change inside the page.
      changes.push_back({std::chrono::steady_clock::now(), message.value("conn", -1),
                         message.value("kind", ""), message.value("state", "")});
      cv.notify_all();
    } else if (type == "stamps") {
      if (!message.contains("frames") || !message["frames"].is_array()) return;
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& f : message["frames"]) {
        // A malformed entry ends the list, but the frames before it are kept.
        if (!f.is_array() || f.size() != 3 || !f[0].is_number() || !f[1].is_number() ||
            !f[2].is_number())
          break;
        stamped.push_back({f[0].get<std::int64_t>(), f[1].get<int>(), f[2].get<int>()});
      }
    } else if (type == "report") {
      std::lock_guard<std::mutex> lock(mu);
      const int conn = message.value("conn", -1);
      // A report without a connection number writes straight into `latest` and leaves the
      // per-connection map alone.
      BrowserReport& r = conn >= 0 ? perConnection[conn] : latest;
      ++r.reports;
      r.framesDecoded = message.value("framesDecoded", 0LL);
      r.width = message.value("frameWidth", 0);
      r.height = message.value("frameHeight", 0);
      r.codec = message.value("codec", "");
      r.connection = message.value("connection", "");
      r.receiver = message.value("receiver", "");
      r.shownWidth = message.value("videoWidth", 0);
      r.shownHeight = message.value("videoHeight", 0);
      // The grid is replaced with each report; one that brings none leaves it empty, and at() then
      // answers -1 for every cell.
      r.grid.clear();
      if (message.contains("grid") && message["grid"].is_array()) {
        for (const auto& cell : message["grid"]) {
          // Cells are found by position, so a malformed one ends the list; skipping it would shift
          // all later cells by one.
          if (!cell.is_array() || cell.size() != 3) break;
          r.grid.push_back({cell[0].is_number() ? cell[0].get<int>() : -1,
                            cell[1].is_number() ? cell[1].get<int>() : -1,
                            cell[2].is_number() ? cell[2].get<int>() : -1});
        }
      }
      if (message.contains("frameTimes") && message["frameTimes"].is_object()) {
        const auto& times = message["frameTimes"];
        r.timedFrames = times.value("frames", 0LL);
        r.rtpSpan = times.value("span", 0LL);
        // A missing list gives an empty one, and a malformed pair cuts the list off there.
        const auto steps = [&times](const char* name) {
          std::vector<std::array<long long, 2>> list;
          if (!times.contains(name) || !times[name].is_array()) return list;
          for (const auto& step : times[name]) {
            if (!step.is_array() || step.size() != 2 || !step[0].is_number() ||
                !step[1].is_number())
              break;
            list.push_back({step[0].get<long long>(), step[1].get<long long>()});
          }
          return list;
        };
        r.largestSteps = steps("largestSteps");
        r.smallestSteps = steps("smallestSteps");
        r.keyframes = steps("keys");
      }
      if (message.contains("shown") && message["shown"].is_object()) {
        const auto& shown = message["shown"];
        r.shownFrames = shown.value("frames", 0LL);
        // Counts are merged by colour: one that a later report leaves out keeps its last value.
        if (shown.contains("colours") && shown["colours"].is_object())
          for (const auto& [word, count] : shown["colours"].items())
            if (count.is_number()) r.shownColours[word] = count.get<long long>();
      }
      // An error stays through later reports that carry none.
      if (message.contains("error") && message["error"].is_string())
        r.error = message["error"].get<std::string>();
      // The total is saved before the copy, which would overwrite it with the connection's own
      // count. Reports from connections 0, 1, 0 leave `latest` with the data of 1 and a count of
      // 3, while connection 0 has a count of 2.
      if (conn >= 0 && conn >= latestConnection) {
        latestConnection = conn;
        const long long count = latest.reports + 1;
        latest = r;
        latest.reports = count;
      } else if (conn >= 0) {
        ++latest.reports;
      }
      cv.notify_all();
    }
  }
};

// Throws when the page cannot be read or no port opened, both before a thread starts. Descriptor
// and port are set first because the server thread reads the descriptor at once.
BrowserRelay::BrowserRelay(TestWall& wall, std::string pagePath) {
  std::ifstream in(pagePath, std::ios::binary);
  if (!in) throw std::runtime_error("browser relay: cannot read " + pagePath);
  std::stringstream s;
  s << in.rdbuf();
  impl_ = std::make_unique<Impl>(wall, s.str());
  const LoopbackListener listener = listenOnLoopback();
  if (listener.fd < 0) throw std::runtime_error("browser relay: cannot listen on loopback");
  impl_->listenFd = listener.fd;
  impl_->port = listener.port;
  impl_->server = std::thread([impl = impl_.get()] { impl->serveLoop(); });
  impl_->reader = std::thread([impl = impl_.get()] { impl->readLoop(); });
}

BrowserRelay::~BrowserRelay() { stop(); }

// The exchange lets only the first call do the work, so an explicit stop and the destructor can
// both run. The listener is closed after the join because the server thread polls it until then.
void BrowserRelay::stop() {
  if (impl_->stopping.exchange(true)) return;
  if (impl_->server.joinable()) impl_->server.join();
  if (impl_->reader.joinable()) impl_->reader.join();
  ::close(impl_->listenFd);
}

int BrowserRelay::httpPort() const { return impl_->port; }

std::string BrowserRelay::pageUrl(const std::string& videoCodec, bool frameTimes,
                                  int stampColumns) const {
  std::string query;
  if (!videoCodec.empty()) query += "&codec=" + videoCodec;
  if (frameTimes) query += "&frameTimes";
  if (stampColumns > 0) query += "&stamps=" + std::to_string(stampColumns);
  // Each part starts with '&', and the first is turned into '?': codec "VP9" with frame times
  // gives "/?codec=VP9&frameTimes".
  if (!query.empty()) query[0] = '?';
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/" + query;
}

int BrowserRelay::offersRelayed() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->offers;
}

int BrowserRelay::answersRelayed() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->answers;
}

std::array<int, 3> BrowserReport::at(int column, int row) const {
  // Eight cells to a row: column 3 of row 2 is cell 19. A negative argument wraps here, but the
  // check below turns it away before the grid is read.
  const std::size_t i = static_cast<std::size_t>(row) * 8 + static_cast<std::size_t>(column);
  if (column < 0 || column > 7 || row < 0 || row > 7 || i >= grid.size()) return {-1, -1, -1};
  return grid[i];
}

BrowserReport BrowserRelay::report() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->latest;
}

std::map<int, BrowserReport> BrowserRelay::reports() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->perConnection;
}

std::vector<BrowserStateChange> BrowserRelay::stateChanges() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->changes;
}

// Takes the frames out, so each is returned by one call only.
std::vector<StampedFrame> BrowserRelay::takeStampedFrames() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return std::exchange(impl_->stamped, {});
}

void BrowserRelay::requestOffersOnHello(bool on) { impl_->requestOffers = on; }

// Stored without a lock while both threads read it, so it must be in place before any signalling
// flows.
void BrowserRelay::rewritePath(PathRewrite rewrite) { impl_->path = std::move(rewrite); }

// `ready` runs with the lock held and must not call the relay's own getters, which would block on
// it. It is tried at once, then after each wake-up, and its final result at the timeout is
// returned.
bool BrowserRelay::waitForAll(
    const std::function<bool(const std::map<int, BrowserReport>&)>& ready,
    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return ready(impl_->perConnection); });
}

bool BrowserRelay::waitFor(const std::function<bool(const BrowserReport&)>& ready,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return ready(impl_->latest); });
}

}  // namespace halvit::test
