/*
 * A UDP responder for discovery tests. The constructor binds the socket and starts one thread,
 * which polls, records each non-empty datagram and replies to its sender. The reply is the offer
 * built from the options and the probe's nonce, or whatever datagrams a scripted answer returns in
 * its place. Test threads share the script and the recorded probes with that thread under one
 * mutex, and a condition variable wakes those waiting for a number of probes. Options, socket and
 * port are set before the thread starts and are read without the lock.
 */
#include "wall/test_discovery_wall.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "wall/test_wall_api.h"

namespace halvit::test {

using nlohmann::json;

struct TestDiscoveryWall::Impl {
  Options options;
  int fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  Answer answer;                    // guarded by mu
  std::vector<std::string> probes;  // guarded by mu

  void serve(const TestDiscoveryWall& wall) {
    char buffer[4096];
    while (!stopping) {
      // The 50 ms limit lets an idle loop see `stopping`, so the destructor's join does not wait
      // for another datagram.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      const std::string text(buffer, static_cast<std::size_t>(n));
      Answer script;
      {
        // The script is copied out so that it runs with the lock released and may itself call
        // probes() or setAnswer(). Recording comes before parsing, so malformed probes count too.
        std::lock_guard<std::mutex> lock(mu);
        probes.push_back(text);
        script = answer;
      }
      changed.notify_all();
      // With exceptions off, bad JSON gives a discarded value, which is not an object, so the next
      // check drops it without a reply.
      const json probe = json::parse(text, nullptr, false);
      if (!probe.is_object() || !probe.contains("nonce") || !probe["nonce"].is_string()) continue;
      const json offer = wall.offer(probe["nonce"].get<std::string>());
      // A script that returns an empty list keeps the wall silent for this probe.
      const std::vector<std::string> replies =
          script ? script(probe, offer) : std::vector<std::string>{offer.dump()};
      for (const auto& r : replies)
        ::sendto(fd, r.data(), r.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
};

TestDiscoveryWall::TestDiscoveryWall(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(impl_->options.port));
  if (inet_pton(AF_INET, impl_->options.address.c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127)
    return;  // loopback only
  impl_->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof addr;
  if (impl_->fd < 0 || ::bind(impl_->fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (impl_->fd >= 0) ::close(impl_->fd);
    impl_->fd = -1;
    return;
  }
  // getsockname has overwritten `addr`, so this is the real port even when 0 was asked for.
  impl_->port = ntohs(addr.sin_port);
  impl_->thread = std::thread([this] { impl_->serve(*this); });
}

TestDiscoveryWall::~TestDiscoveryWall() {
  impl_->stopping = true;
  // Joined before the close, so the thread cannot poll a descriptor number that has been closed
  // and perhaps reused.
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

bool TestDiscoveryWall::listening() const { return impl_->fd >= 0; }
int TestDiscoveryWall::port() const { return impl_->port; }

void TestDiscoveryWall::setAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->answer = std::move(answer);
}

json TestDiscoveryWall::offer(const std::string& nonce) const {
  const Options& o = impl_->options;
  json offer = {{"op", "offer"},
                {"hdp", 1},
                {"nonce", nonce},
                {"systemId", o.systemId},
                {"systemName", o.systemName},
                {"site", o.site},
                {"hostname", o.hostname},
                {"host", o.host},
                {"port", o.apiPort},
                {"certSha256", o.certSha256},
                {"pinRequired", true},
                {"joinRequests", false},
                {"status", "ok"},
                {"version", "test"}};
  // Added last, since the signature is computed from the fields already in the object.
  if (o.signer) offer["sig"] = signatureFor(offer);
  return offer;
}

std::string TestDiscoveryWall::signatureFor(const json& offer) const {
  if (!impl_->options.signer) return {};
  // Written out here rather than taken from the client, so the two are checked against each other.
  const std::string text = "hdp1\n" + offer.value("nonce", "") + "\n" + offer.value("systemId", "") + "\n" +
                           offer.value("certSha256", "") + "\n" + offer.value("host", "") + "\n" +
                           std::to_string(offer.value("port", 0));
  return impl_->options.signer->sign(text);
}

std::vector<std::string> TestDiscoveryWall::probes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->probes;
}

bool TestDiscoveryWall::waitForProbes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Counts all probes since construction, so it returns at once when enough have already come.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->probes.size() >= count; });
}

}  // namespace halvit::test
