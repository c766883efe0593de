#pragma once
// A benchmark's wall child with a browser as the receiver: the test wall,
// its relay and headless Chromium on the renderer page (software decoding),
// which reads every decoded frame's millisecond stamp (clock_stamp.h) as it
// leaves the decoder. Speaks the report lines of the other wall children on
// descriptors 3 and 4 (child_process.h):
//
//   port <signaling port>               once the page is up
//   ready <offer to first frame, ms> <first frame, steady ms>
//                                       at the first decoded frame: the
//                                       measured window starts with it
//   (reads "end": the window ends)
//   result <frames> <p50> <p95> <width> <height> <codec> <smaller> <kbps> <qp>
//          <jitter buffer ms> <frames dropped> <decode ms a frame>
//          <jitter buffer target ms> <jitter buffer minimum ms> <sound's ms>
//          <freezes> <freeze seconds> <keyframes decoded since the start>
//          <sound late p95 ms> <sound gap max ms> <video late p95 ms>
//          <packets the path dropped> <sound packets bunched>
//          <sound clock ahead of the window, ms>
//          <sound's jitter buffer target ms> <sound's jitter buffer minimum ms>
//   seconds <frames>:<p50>:<p95> ...    per second of the window from the
//                                       first frame, delays in ms
//
// Frames are those whose stamp the page read; a frame below 1920 px wide
// counts as smaller. The receiver's own counters (bytes, QP, jitter buffer,
// drops, decode time) are the page's getStats() over the window, means a
// frame: the video jitter buffer's delay, the delay it aimed at and the least
// it would have aimed at for the network alone (the rest is keeping step
// with the sound), and how long the sound waited in its own jitter buffer,
// the delay it aimed at and the least it would have (-1 without sound);
// the freezes the browser counted (its own measure of a picture that stood
// still too long for the frame rate it had) and the keyframes it decoded.
//
// The media goes straight between the sender and the browser, or through a
// path of the benchmark's (udp_path.h): "narrow" caps it at 6 Mbit/s with
// 100 ms of queue, "lossy" loses 2% of the packets each way, "relay" only
// times what arrives. With a path, the sound's and the video's arrival
// times there are reported too (-1 without).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "clock_stamp.h"
#include "udp_path.h"
#include "ui-host/headless_chromium.h"
#include "wall_reports.h"
#include "wall/browser_relay.h"
#include "wall/test_wall.h"

namespace halvit::bench {

// The value at `percent` of `values` once sorted (0 when empty).
inline int percentile(std::vector<int> values, int percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

// The browser's own candidates are on this machine's other addresses, which
// stay unused: the sender learns its address on 127.0.0.1 from its checks
// (a peer-reflexive candidate), so the path does not count as direct and
// the sender's LAN floor stays off, as it would to a wall across a router.
// The path a run's media takes, by name; false for an unknown name.
inline bool pathNamed(const std::string& name, PathShape* shape) {
  if (name == "narrow") {
    shape->kbps = 6000;
  } else if (name == "lossy") {
    shape->loss = 0.02;
    // One seed is one sequence of losses for every run: whether it hits a
    // sender's handshake or first frame is luck that another seed shows.
    if (const char* seed = std::getenv("HALVIT_BENCH_LOSS_SEED"); seed && *seed)
      shape->seed = static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10));
  } else if (name != "relay") {
    return false;
  }
  return true;
}

inline bool traceOn() {
  const char* v = std::getenv("HALVIT_BENCH_TRACE");
  return v && *v && std::string(v) != "0";
}

// The video section's codecs, feedback and header extensions, as negotiated.
inline void traceSdp(const char* what, const std::string& sdp) {
  std::istringstream lines(sdp);
  std::string line;
  bool video = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) video = line.rfind("m=video", 0) == 0;
    if (video && (line.rfind("m=", 0) == 0 || line.rfind("a=rtpmap", 0) == 0 ||
                  line.rfind("a=rtcp-fb", 0) == 0 || line.rfind("a=extmap", 0) == 0 ||
                  line.rfind("a=fmtp", 0) == 0)) {
      std::fprintf(stderr, "%s: %s\n", what, line.c_str());
    }
  }
}

inline int serveBrowserWall(const std::string& codec, int stampColumns, const std::string& page,
                            const std::string& pathName = "direct") {
  using namespace std::chrono_literals;
  // The wall is another machine: its sound goes to no server of this one,
  // where it would reach the sender's recording of the system's sound; the
  // browser renders it to a silent output of its own.
  ::setenv("PULSE_SERVER", "unix:/nonexistent", 1);
  test::TestWall wall;
  test::BrowserRelay relay(wall, page);
  relay.requestOffersOnHello(true);
  PathShape shape;
  std::unique_ptr<UdpPath> path;
  if (pathNamed(pathName, &shape)) {
    path = std::make_unique<UdpPath>(shape);
    path->trace(traceOn());
    UdpPath* p = path.get();
    relay.rewritePath({[p](const std::string& c) { return p->senderCandidate(c); },
                       [p, codec](const std::string& sdp) {
                         if (traceOn()) traceSdp("offer", sdp);
                         p->noteOffer(sdp, codec);
                       },
                       [p](const std::string& answer) {
                         if (traceOn()) traceSdp("answer", answer);
                         p->noteAnswer(answer);
                         return std::vector<std::string>{p->browserCandidate("candidate:1")};
                       }});
  }
  testing::HeadlessChromium browser(relay, codec, "stamp-wall-" + codec,
                                    {.stampColumns = stampColumns});
  if (!relay.waitFor([](const test::BrowserReport& r) { return r.reports > 0; }, 90s)) {
    std::fprintf(stderr, "the renderer page did not report\n");
    return 1;
  }
  writeLine(kReportFd, "port " + std::to_string(wall.port()));

  std::vector<test::StampedFrame> frames;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (frames.empty() && std::chrono::steady_clock::now() < deadline) {
    frames = relay.takeStampedFrames();
    if (frames.empty()) std::this_thread::sleep_for(2ms);
  }
  if (frames.empty()) {
    std::fprintf(stderr, "no decoded frame: %s\n", relay.report().receiver.c_str());
    return 1;
  }
  const std::int64_t first = frames.front().atMs;
  const std::int64_t offerMs = firstOfferAtMs(wall);
  const auto before = receiverCounters(relay.report());
  writeLine(kReportFd, "ready " + std::to_string(offerMs ? first - offerMs : -1) + " " +
                           std::to_string(first));
  if (path) path->begin();
  // HALVIT_BENCH_TRACE=1: every change of the wall's freeze count and, once a
  // second, what it asked for and got back after its losses, and the delay
  // its jitter buffer aimed at beside the one its frames had.
  std::atomic<bool> windowOpen{true};
  std::thread receiverTrace;
  if (traceOn()) {
    receiverTrace = std::thread([&] {
      auto last = before;
      std::int64_t nextSecond = first + 1000;
      while (windowOpen) {
        std::this_thread::sleep_for(50ms);
        auto now = receiverCounters(relay.report());
        const std::int64_t at = steadyMs();
        auto d = [&](const char* name) { return now[name] - last[name]; };
        // Milliseconds a frame, over the frames the jitter buffer let go.
        auto perFrame = [&](const char* name) {
          const double emitted = d("jitterBufferEmittedCount");
          return emitted > 0 ? 1000 * d(name) / emitted : 0.0;
        };
        if (d("freezeCount") > 0 || at >= nextSecond) {
          std::fprintf(stderr,
                       "receiver %lld ms: frames %.0f lost %.0f nack %.0f pli %.0f fir %.0f "
                       "retransmitted %.0f keyframes %.0f dropped %.0f freezes %.0f (%.3f s) "
                       "target delay %.1f ms, buffered %.1f ms\n",
                       static_cast<long long>(at - first), d("framesDecoded"), d("packetsLost"),
                       d("nackCount"), d("pliCount"), d("firCount"),
                       d("retransmittedPacketsReceived"), d("keyFramesDecoded"),
                       d("framesDropped"), d("freezeCount"), d("totalFreezesDuration"),
                       perFrame("jitterBufferTargetDelay"), perFrame("jitterBufferDelay"));
          last = now;
          if (at >= nextSecond) nextSecond += 1000;
        }
      }
    });
  }
  const bool ended = readLine(kCommandFd, 600s) == "end";
  windowOpen = false;
  if (receiverTrace.joinable()) receiverTrace.join();
  if (!ended) return 1;
  const std::int64_t end = steadyMs();
  const PathTimes times = path ? path->end() : PathTimes{};
  // The page posts its stamps ten times a second and its counters four.
  std::this_thread::sleep_for(400ms);
  const auto after = receiverCounters(relay.report());
  std::fprintf(stderr, "receiver at the end: %s\n", relay.report().receiver.c_str());
  for (const auto& f : relay.takeStampedFrames()) frames.push_back(f);

  std::vector<int> delays;
  std::vector<std::vector<int>> perSecond;
  long long smaller = 0;
  for (const auto& f : frames) {
    if (f.atMs >= end) break;
    if (f.delayMs < 0 || f.delayMs > 10000) continue;  // a misread stamp
    delays.push_back(f.delayMs);
    if (f.width < 1920) ++smaller;
    const auto second = static_cast<std::size_t>((f.atMs - first) / 1000);
    if (perSecond.size() <= second) perSecond.resize(second + 1);
    perSecond[second].push_back(f.delayMs);
  }
  // Counters the page had not reported yet at the first frame count from 0.
  auto delta = [&](const char* name) {
    const auto a = after.find(name);
    const auto b = before.find(name);
    return a == after.end() ? 0.0 : a->second - (b == before.end() ? 0.0 : b->second);
  };
  const double seconds = std::max(0.001, (end - first) / 1000.0);
  const double decoded = delta("framesDecoded");
  const double emitted = delta("jitterBufferEmittedCount");
  const double sound = delta("audio.jitterBufferEmittedCount");
  const test::BrowserReport report = relay.report();
  std::ostringstream result;
  result << "result " << delays.size() << " " << percentile(delays, 50) << " "
         << percentile(delays, 95) << " " << report.width << " " << report.height << " "
         << (report.codec.empty() ? "-" : report.codec) << " " << smaller << " "
         << delta("bytesReceived") * 8 / seconds / 1000 << " "
         << (decoded > 0 && after.count("qpSum") ? delta("qpSum") / decoded : -1) << " "
         << (emitted > 0 ? 1000 * delta("jitterBufferDelay") / emitted : 0) << " "
         << delta("framesDropped") << " "
         << (decoded > 0 ? 1000 * delta("totalDecodeTime") / decoded : 0) << " "
         << (emitted > 0 ? 1000 * delta("jitterBufferTargetDelay") / emitted : 0) << " "
         << (emitted > 0 ? 1000 * delta("jitterBufferMinimumDelay") / emitted : 0) << " "
         << (sound > 0 ? 1000 * delta("audio.jitterBufferDelay") / sound : -1) << " "
         << delta("freezeCount") << " " << delta("totalFreezesDuration") << " "
         << (after.count("keyFramesDecoded") ? after.at("keyFramesDecoded") : 0) << " "
         << times.soundLateP95Ms << " "
         << times.soundGapMaxMs << " " << times.videoLateP95Ms << " " << times.dropped << " "
         << times.soundBunched << " " << times.soundClockAheadMs << " "
         << (sound > 0 ? 1000 * delta("audio.jitterBufferTargetDelay") / sound : -1) << " "
         << (sound > 0 ? 1000 * delta("audio.jitterBufferMinimumDelay") / sound : -1);
  writeLine(kReportFd, result.str());
  std::string perSecondLine = "seconds";
  for (const auto& second : perSecond) {
    perSecondLine += " " + std::to_string(second.size()) + ":" +
                     std::to_string(percentile(second, 50)) + ":" +
                     std::to_string(percentile(second, 95));
  }
  writeLine(kReportFd, perSecondLine);
  readLine(kCommandFd, 60s);  // "quit" or the parent's end
  relay.stop();
  wall.stop();
  return 0;
}

}  // namespace halvit::bench
