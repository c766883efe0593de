#pragma once
// A network path a benchmark controls between a sender and the browser wall:
// a UDP relay on 127.0.0.1 that each side is told about instead of the
// other's own candidates (the wall's signaling rewrites them), so all media
// of both goes through it. Each way it can
//   - cap the rate: a FIFO drained at the link's rate, each packet counted
//     with its IP and UDP headers, at most `queueMs` of the rate waiting
//     (a Wi-Fi link's queue); a packet that finds the queue full is dropped;
//   - lose packets at random, each independently, from a fixed seed, so
//     every run and every sender meets the same sequence of losses.
// Both sides see the other as a host candidate on 127.0.0.1, and each learns
// its own address as its own from the other's answers to its checks (the
// relay writes each answer's mapped address back to the address it was sent
// for, signing it again with the ICE password of the offer or the answer):
// the path is host to host, as to a wall on the LAN, not through a NAT.
//
// It also times what the sender sends as it arrives, before any shaping:
// the sound's packets against their RTP clock (how late each is behind the
// earliest, which is what the wall's sound buffer answers by growing), the
// longest gap between them, and the video's frames likewise. Reads only the
// RTP header, which SRTP leaves in the clear.
//
// One thread; the rewriting calls come from the signaling's threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/transport/stun.h"
#include "rtc_base/byte_buffer.h"
#include "rtc_base/socket_address.h"

namespace halvit::bench {

struct PathShape {
  int kbps = 0;          // 0: as fast as it comes
  int queueMs = 100;     // what the rate may hold back
  double loss = 0;       // the share of packets lost, each way
  std::uint32_t seed = 92;
};

// What the relay saw of the sender's media over a window, medians of its
// seconds where a per-second figure.
struct PathTimes {
  long long soundPackets = 0;
  int soundLateP95Ms = -1;   // how late behind its RTP clock, p95 over the window
  int soundLateMaxMs = -1;
  int soundGapMaxMs = -1;    // the longest wait between two sound packets
  long long soundBunched = 0;  // sound packets that came within 5 ms of the one before
  // How much sound the sender's RTP clock counted over the window beyond the
  // window's own length (ms; above 0: it sends faster than time passes).
  int soundClockAheadMs = 0;
  long long videoFrames = 0;
  int videoLateP95Ms = -1;   // a frame's first packet against the video's RTP clock
  long long dropped = 0;     // packets lost or dropped at a full queue, both ways
  long long forwarded = 0;
};

class UdpPath {
 public:
  explicit UdpPath(PathShape shape) : shape_(shape) {
    for (int way = 0; way < 2; ++way) random_[way].seed(shape.seed + static_cast<unsigned>(way));
    toSender_ = openSocket();
    thread_ = std::thread([this] { run(); });
  }
  ~UdpPath() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [address, fd] : towardBrowser_) ::close(fd);
    if (toSender_ >= 0) ::close(toSender_);
  }
  UdpPath(const UdpPath&) = delete;
  UdpPath& operator=(const UdpPath&) = delete;

  // A sender's candidate as the browser should see it: a UDP one on
  // 127.0.0.1 becomes the relay's port for it; any other is dropped (empty),
  // so nothing goes around the path.
  std::string senderCandidate(const std::string& candidate) {
    std::vector<std::string> f = fields(candidate);
    if (f.size() < 8 || lower(f[2]) != "udp" || f[4] != "127.0.0.1") return {};
    const int port = std::atoi(f[5].c_str());
    if (port <= 0) return {};
    int relayPort = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = towardBrowser_.find(port);
      if (found == towardBrowser_.end()) {
        const int fd = openSocket();
        if (fd < 0) return {};
        found = towardBrowser_.emplace(port, fd).first;
      }
      relayPort = localPort(found->second);
    }
    f[5] = std::to_string(relayPort);
    return join(f);
  }

  // The browser as the sender sees it: one host candidate on the relay's
  // port toward the sender, whatever the browser's own are.
  std::string browserCandidate(const std::string& like) const {
    std::vector<std::string> f = fields(like);
    const std::string foundation = f.empty() ? "candidate:1" : f[0];
    return foundation + " 1 udp 2122260223 127.0.0.1 " + std::to_string(localPort(toSender_)) +
           " typ host generation 0";
  }

  // The browser's ICE password, from its answer.
  void noteAnswer(const std::string& sdp) {
    std::lock_guard<std::mutex> lock(mutex_);
    browserPassword_ = icePassword(sdp);
  }

  // The payload types of the sound (Opus) and of the picture (`videoCodec`)
  // in an offer, so their packets can be told apart, and the sender's ICE
  // password.
  void noteOffer(const std::string& sdp, const std::string& videoCodec) {
    std::lock_guard<std::mutex> lock(mutex_);
    senderPassword_ = icePassword(sdp);
    std::istringstream lines(sdp);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("a=rtpmap:", 0) != 0) continue;
      const int type = std::atoi(line.c_str() + 9);
      const std::string name = line.substr(line.find(' ') + 1);
      if (name.rfind("opus/", 0) == 0) opusType_ = type;
      // The picture may come wrapped for error correction (RED).
      if (name.rfind(videoCodec + "/", 0) == 0 || name.rfind("red/90000", 0) == 0)
        videoTypes_.push_back(type);
      if (name.rfind("rtx/", 0) == 0) rtxTypes_.push_back(type);
    }
  }

  // Starts and ends the measured window.
  void begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    measuring_ = true;
    for (Timing* t : {&sound_, &video_}) {
      t->late.clear();
      t->secondLate.clear();
      t->gapMaxMs = 0;
      t->bunched = 0;
      t->windowFirstMs = 0;
    }
    dropped_ = forwarded_ = 0;
  }
  PathTimes end() {
    std::lock_guard<std::mutex> lock(mutex_);
    measuring_ = false;
    PathTimes t;
    t.soundPackets = static_cast<long long>(sound_.late.size());
    t.soundLateP95Ms = percentile(sound_.late, 95);
    t.soundLateMaxMs = sound_.late.empty() ? -1 : *std::max_element(sound_.late.begin(), sound_.late.end());
    t.soundGapMaxMs = sound_.gapMaxMs;
    t.soundBunched = sound_.bunched;
    if (sound_.windowFirstMs > 0) {
      t.soundClockAheadMs = static_cast<int>(
          (sound_.windowLastRtpMs - sound_.windowFirstRtpMs) - (sound_.lastMs - sound_.windowFirstMs));
    }
    t.videoFrames = static_cast<long long>(video_.late.size());
    t.videoLateP95Ms = percentile(video_.late, 95);
    t.dropped = dropped_;
    t.forwarded = forwarded_;
    return t;
  }

  // A line a second on stderr: the sound's and the video's lateness and
  // the packets the path dropped.
  void trace(bool on) { trace_ = on; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point at;
    int fd;
    sockaddr_in to;
    std::vector<std::uint8_t> bytes;
  };
  // One RTP stream's arrivals against its own clock.
  struct Timing {
    bool started = false;
    std::uint32_t firstTs = 0;
    std::int64_t firstMs = 0;
    double earliest = 1e18;  // arrival - RTP time, the least seen
    std::uint32_t lastTs = 0;
    std::int64_t lastMs = 0;
    int gapMaxMs = 0;
    long long bunched = 0;  // packets that came within 5 ms of the one before
    // The window's first packet: its arrival and its RTP time, to weigh the
    // sender's clock against the arrivals'.
    std::int64_t windowFirstMs = 0;
    double windowFirstRtpMs = 0;
    double windowLastRtpMs = 0;
    std::vector<int> late;
    std::vector<int> secondLate;
  };

  static std::vector<std::string> fields(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }
  static std::string join(const std::vector<std::string>& f) {
    std::string out;
    for (const auto& w : f) out += (out.empty() ? "" : " ") + w;
    return out;
  }
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static std::string icePassword(const std::string& sdp) {
    const auto at = sdp.find("a=ice-pwd:");
    if (at == std::string::npos) return {};
    const auto from = at + 10;
    return sdp.substr(from, sdp.find_first_of("\r\n", from) - from);
  }

  // A STUN answer to a connectivity check tells the checking side the
  // address the check came from: here the relay's. Made to tell the address
  // behind the relay instead, signed again with `password`. Anything else
  // passes unchanged.
  static void restoreMappedAddress(std::vector<std::uint8_t>& packet, const sockaddr_in& address,
                                   const std::string& password) {
    if (packet.size() < 20 || (packet[0] & 0xC0) != 0 || packet[4] != 0x21 || packet[5] != 0x12 ||
        packet[6] != 0xA4 || packet[7] != 0x42 || password.empty()) {
      return;
    }
    cricket::StunMessage message;
    rtc::ByteBufferReader in(reinterpret_cast<const char*>(packet.data()), packet.size());
    if (!message.Read(&in) || message.type() != cricket::STUN_BINDING_RESPONSE ||
        !message.GetAddress(cricket::STUN_ATTR_XOR_MAPPED_ADDRESS)) {
      return;
    }
    message.RemoveAttribute(cricket::STUN_ATTR_FINGERPRINT);
    message.RemoveAttribute(cricket::STUN_ATTR_MESSAGE_INTEGRITY);
    message.RemoveAttribute(cricket::STUN_ATTR_XOR_MAPPED_ADDRESS);
    auto mapped = cricket::StunAttribute::CreateXorAddress(cricket::STUN_ATTR_XOR_MAPPED_ADDRESS);
    rtc::SocketAddress behind;
    behind.FromSockAddr(address);
    mapped->SetAddress(behind);
    message.AddAttribute(std::move(mapped));
    message.AddMessageIntegrity(password);
    message.AddFingerprint();
    rtc::ByteBufferWriter out;
    if (!message.Write(&out)) return;
    packet.assign(reinterpret_cast<const std::uint8_t*>(out.Data()),
                  reinterpret_cast<const std::uint8_t*>(out.Data()) + out.Length());
  }

  static int percentile(std::vector<int> v, int p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
  }
  static int openSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // Each packet's arrival as the kernel took it, not when this thread
    // came to read it: the relay's own lateness stays out of the times.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static int localPort(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
    return ntohs(a.sin_port);
  }
  // One datagram, its sender and when the kernel received it (on the steady
  // clock, from the kernel's real-time stamp).
  static ssize_t receive(int fd, std::vector<std::uint8_t>& buf, sockaddr_in& from,
                         Clock::time_point& arrived) {
    iovec io{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &m, 0);
    if (n <= 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      const auto stamped = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec)));
      const auto ago = std::chrono::system_clock::now() - stamped;
      if (ago >= std::chrono::system_clock::duration::zero() && ago < std::chrono::seconds(1))
        arrived = Clock::now() - std::chrono::duration_cast<Clock::duration>(ago);
    }
    return n;
  }

  static std::int64_t ms(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }

  // Times one RTP packet from the sender (under the mutex).
  void time(const std::uint8_t* p, std::size_t n, Clock::time_point at) {
    if (n < 12 || (p[0] >> 6) != 2) return;
    const int type = p[1] & 0x7F;
    if (type >= 72 && type <= 79) return;  // RTCP (200-207 with the marker bit)
    const std::uint32_t ts = (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) |
                             (std::uint32_t{p[6]} << 8) | p[7];
    // The video's retransmissions ride another payload type and carry old
    // times: only the sound and the video's own types are timed.
    const bool sound = opusType_ > 0 && type == opusType_;
    if (std::find(rtxTypes_.begin(), rtxTypes_.end(), type) != rtxTypes_.end()) {
      ++second_.rtxPackets;
      second_.videoBytes += n;
      return;
    }
    if (!sound && std::find(videoTypes_.begin(), videoTypes_.end(), type) == videoTypes_.end())
      return;
    if (!sound) {
      second_.videoBytes += n;
      if (ts != second_.frameTs) {
        second_.frameTs = ts;
        second_.frameBytes = 0;
      }
      second_.frameBytes += n;
      second_.largestFrame = std::max(second_.largestFrame, second_.frameBytes);
    }
    Timing& t = sound ? sound_ : video_;
    const double rate = sound ? 48.0 : 90.0;  // RTP ticks a millisecond
    const std::int64_t now = ms(at);
    if (!t.started) {
      t.started = true;
      t.firstTs = ts;
      t.firstMs = now;
      t.lastTs = ts;
    } else if (!sound && ts == t.lastTs) {
      return;  // a frame's later packets
    }
    const double rtpMs = static_cast<std::int32_t>(ts - t.firstTs) / rate;
    const double offset = static_cast<double>(now - t.firstMs) - rtpMs;
    t.earliest = std::min(t.earliest, offset);
    if (measuring_) {
      if (t.windowFirstMs == 0) {
        t.windowFirstMs = now;
        t.windowFirstRtpMs = rtpMs;
      }
      t.windowLastRtpMs = rtpMs;
      const int late = static_cast<int>(offset - t.earliest + 0.5);
      t.late.push_back(late);
      t.secondLate.push_back(late);
      if (t.lastMs > 0) t.gapMaxMs = std::max(t.gapMaxMs, static_cast<int>(now - t.lastMs));
      if (t.lastMs > 0 && now - t.lastMs < 5) ++t.bunched;
    }
    t.lastTs = ts;
    t.lastMs = now;
  }

  // Queues a packet for `to` on `fd`, or drops it (under the mutex).
  void forward(int way, int fd, const sockaddr_in& to, std::vector<std::uint8_t> packet,
               Clock::time_point now) {
    const std::size_t n = packet.size();
    if (shape_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random_[way]) < shape_.loss) {
      if (measuring_) ++dropped_;
      return;
    }
    Clock::time_point at = now;
    if (shape_.kbps > 0) {
      const Clock::time_point start = std::max(now, free_[way]);
      if (start - now > std::chrono::milliseconds(shape_.queueMs)) {
        if (measuring_) ++dropped_;
        return;
      }
      const auto wire = std::chrono::microseconds(
          static_cast<long long>((n + 28) * 8 * 1000 / shape_.kbps));
      free_[way] = start + wire;
      at = free_[way];
    }
    if (measuring_) ++forwarded_;
    held_[way].push_back({at, fd, to, std::move(packet)});
  }

  void run() {
    std::vector<std::uint8_t> buf(65536);
    auto nextTrace = Clock::now() + std::chrono::seconds(1);
    while (running_) {
      std::vector<pollfd> fds;
      std::vector<int> senderPorts;  // by fds index from 1: the sender port each serves
      {
        std::lock_guard<std::mutex> lock(mutex_);
        fds.push_back({toSender_, POLLIN, 0});
        for (const auto& [port, fd] : towardBrowser_) {
          fds.push_back({fd, POLLIN, 0});
          senderPorts.push_back(port);
        }
      }
      // Wake for the next held packet, or a millisecond.
      int timeout = 1;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (held_[0].empty() && held_[1].empty()) timeout = 5;
      }
      ::poll(fds.data(), fds.size(), timeout);
      const Clock::time_point now = Clock::now();
      std::lock_guard<std::mutex> lock(mutex_);
      // From the sender, toward the browser's last address.
      if (fds[0].revents & POLLIN) {
        for (;;) {
          sockaddr_in from{};
          Clock::time_point arrived = now;
          const ssize_t n = receive(toSender_, buf, from, arrived);
          if (n <= 0) break;
          const auto out = towardBrowser_.find(ntohs(from.sin_port));
          if (out == towardBrowser_.end() || !browserKnown_) continue;
          time(buf.data(), static_cast<std::size_t>(n), arrived);
          std::vector<std::uint8_t> packet(buf.data(), buf.data() + n);
          restoreMappedAddress(packet, browser_, senderPassword_);
          forward(0, out->second, browser_, std::move(packet), arrived);
        }
      }
      // From the browser, toward the sender's candidate it was sent to.
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        for (;;) {
          sockaddr_in from{};
          Clock::time_point arrived = now;
          const ssize_t n = receive(fds[i].fd, buf, from, arrived);
          if (n <= 0) break;
          browser_ = from;
          browserKnown_ = true;
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          to.sin_port = htons(static_cast<std::uint16_t>(senderPorts[i - 1]));
          std::vector<std::uint8_t> packet(buf.data(), buf.data() + n);
          restoreMappedAddress(packet, to, browserPassword_);
          forward(1, toSender_, to, std::move(packet), arrived);
        }
      }
      for (auto& held : held_) {
        while (!held.empty() && held.front().at <= now) {
          const Held& h = held.front();
          ::sendto(h.fd, h.bytes.data(), h.bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to);
          held.pop_front();
        }
      }
      if (now >= nextTrace) {
        nextTrace += std::chrono::seconds(1);
        if (trace_ && measuring_) {
          std::fprintf(stderr,
                       "path %lld: sound %zu packets (%lld bunched) late p95 %d max %d ms, gap max %d ms; video "
                       "%zu frames late p95 %d ms, %lld kbps, largest frame %.1f KB, %lld "
                       "retransmitted; dropped %lld\n",
                       static_cast<long long>(ms(now)), sound_.secondLate.size(), sound_.bunched,
                       percentile(sound_.secondLate, 95),
                       sound_.secondLate.empty()
                           ? -1
                           : *std::max_element(sound_.secondLate.begin(), sound_.secondLate.end()),
                       sound_.gapMaxMs, video_.secondLate.size(),
                       percentile(video_.secondLate, 95),
                       static_cast<long long>(second_.videoBytes * 8 / 1000),
                       second_.largestFrame / 1000.0, second_.rtxPackets, dropped_);
        }
        sound_.secondLate.clear();
        video_.secondLate.clear();
        second_.videoBytes = second_.largestFrame = 0;
        second_.rtxPackets = 0;
      }
    }
  }

  const PathShape shape_;
  std::thread thread_;
  std::atomic<bool> running_{true};
  std::atomic<bool> trace_{false};
  std::mutex mutex_;
  int toSender_ = -1;                 // the browser's side as the sender sees it
  std::map<int, int> towardBrowser_;  // sender's port -> the relay's socket for it
  sockaddr_in browser_{};
  bool browserKnown_ = false;
  std::mt19937 random_[2];
  Clock::time_point free_[2];
  std::deque<Held> held_[2];
  std::string senderPassword_;
  std::string browserPassword_;
  int opusType_ = -1;
  std::vector<int> videoTypes_;
  std::vector<int> rtxTypes_;
  // This second's video as it arrived: bytes, its largest frame, the
  // retransmissions.
  struct Second {
    std::size_t videoBytes = 0;
    std::uint32_t frameTs = 0;
    std::size_t frameBytes = 0;
    std::size_t largestFrame = 0;
    long long rtxPackets = 0;
  } second_;
  bool measuring_ = false;
  Timing sound_, video_;
  long long dropped_ = 0, forwarded_ = 0;
};

}  // namespace halvit::bench
