/*
 * Turns each WebRTC statistics report into plain numbers that another thread can read at any time.
 * A delivered report goes through the callback object to applySenderStats, which settles the ICE
 * path first, then sums the outbound streams, then reads what the receiver reported back, and last
 * considers a log line. Rates come from differences between successive reports, so the shared
 * state also holds the previous byte counts and their times, and a first report yields no rate.
 * Fields without a lock or an atomic are touched only while a report is being folded in, so
 * reports for one state must not be processed concurrently.
 */
#include "stream/sender_stats.h"

#include <algorithm>
#include <cstdlib>

#include "api/make_ref_counted.h"
#include "api/peer_connection_interface.h"
#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtcstats_objects.h"
#include "diagnostics/log.h"
#include "rtc_base/time_utils.h"

namespace halvit {

namespace {

// Report members are optional and may be read only when defined, so lookups go through here with a
// fallback that suits the sum or comparison at hand.
template <typename T>
T valueOr(const webrtc::RTCStatsMember<T>& member, T fallback) {
  return member.is_defined() ? *member : fallback;
}

// Returns the first pair that is both nominated and succeeded, or null while there is none. The
// pointer points into the report and must not outlive it.
const webrtc::RTCIceCandidatePairStats* selectedPair(const webrtc::RTCStatsReport& report) {
  for (const webrtc::RTCStats& stats : report) {
    if (std::string(stats.type()) != webrtc::RTCIceCandidatePairStats::kType) continue;
    const auto& pair = stats.cast_to<webrtc::RTCIceCandidatePairStats>();
    if (valueOr(pair.nominated, false) && valueOr(pair.state, std::string()) == "succeeded") {
      return &pair;
    }
  }
  return nullptr;
}

// The candidate's statistics object, when `id` names a local or remote candidate.
const webrtc::RTCIceCandidateStats* candidate(const webrtc::RTCStatsReport& report,
                                              const webrtc::RTCStatsMember<std::string>& id) {
  if (!id.is_defined()) return nullptr;
  const webrtc::RTCStats* stats = report.Get(*id);
  if (!stats) return nullptr;
  // The static_cast below checks nothing itself, so this type test is what makes it valid: an id
  // naming any other kind of object yields null.
  const std::string type = stats->type();
  if (type != "local-candidate" && type != "remote-candidate") return nullptr;
  return static_cast<const webrtc::RTCIceCandidateStats*>(stats);
}

void updateIcePath(SenderStatsState& state, const webrtc::RTCStatsReport& report) {
  const auto* pair = selectedPair(report);
  // Without a selected pair the last known path stays in the state, so a report between two pairs
  // does not flip it to not direct.
  if (!pair) return;
  const auto* local = candidate(report, pair->local_candidate_id);
  const auto* remote = candidate(report, pair->remote_candidate_id);
  const std::string localType = local ? valueOr(local->candidate_type, std::string()) : "";
  const std::string remoteType = remote ? valueOr(remote->candidate_type, std::string()) : "";
  const std::string relay =
      localType == "relay" && local ? valueOr(local->relay_protocol, std::string()) : "";
  {
    // Both strings change under one lock, so a reader holding it gets a candidate type and a relay
    // protocol from the same report.
    std::lock_guard<std::mutex> lock(state.mutex);
    state.localCandidateType = localType;
    state.relayProtocol = relay;
  }
  // A candidate that could not be found has an empty type, which counts as not direct.
  const int direct = localType == "host" && remoteType == "host" ? 1 : 0;
  state.pathDirect = direct;
  // The exchange makes this log changes only. The field starts at -2, which matches neither 0 nor
  // 1, so the first known path is logged too.
  if (state.loggedPathDirect.exchange(direct) != direct) {
    logLine("qual", direct ? "ICE path is direct (host-host) - LAN bitrate floor active"
                           : "ICE path is not direct (" + localType + "-" + remoteType +
                                 ") - LAN bitrate floor off (a passthrough file keeps its own; "
                                 "see GCC floor)");
  }
}

bool isOutbound(const webrtc::RTCStats& stats) {
  return std::string(stats.type()) == webrtc::RTCOutboundRTPStreamStats::kType;
}

// Rate in the unit given by `scale` (8 for kbit/s over ms, 8000 for bit/s),
// updating the sample; -1 when the rate cannot be taken from this pair of samples.
std::int64_t swapSample(std::atomic<std::uint64_t>& bytesAt, std::atomic<std::int64_t>& timeAt,
                        std::uint64_t bytes, std::int64_t nowMs, std::uint64_t scale) {
  // The new sample is stored before it is judged, so one that gives no rate still becomes the
  // baseline for the next.
  const std::uint64_t previousBytes = bytesAt.exchange(bytes);
  const std::int64_t previousMs = timeAt.exchange(nowMs);
  // Rejects the first sample, a clock that did not advance (a division by zero below) and a
  // counter that went down (an unsigned wrap). Otherwise 250000 bytes in 1000 ms give 2000 with
  // scale 8 and 2000000 with scale 8000.
  if (previousMs <= 0 || previousMs >= nowMs || bytes < previousBytes) return -1;
  return static_cast<std::int64_t>((bytes - previousBytes) * scale /
                                   static_cast<std::uint64_t>(nowMs - previousMs));
}

void logSenderLine(SenderStatsState& state, const webrtc::RTCOutboundRTPStreamStats& video,
                   std::int64_t nowMs) {
  static const char* const kReasons[] = {"unknown", "none", "cpu", "bandwidth", "other"};
  const std::string reason = valueOr(video.quality_limitation_reason, std::string("unknown"));
  const int fps = static_cast<int>(valueOr(video.frames_per_second, 0.0) + 0.5);
  // A reason outside the table shares index 0 with "unknown" when changes are detected, though the
  // line prints its own text.
  int index = 0;
  for (int i = 0; i < 5; ++i) {
    if (reason == kReasons[i]) index = i;
  }
  // The frame rate is compared with the previous report, not the last logged line: a slide of 60,
  // 56, 52 triggers nothing by itself and shows up with the 5-second line.
  const bool due = state.lastReasonIndex < 0 || index != state.lastReasonIndex ||
                   std::abs(fps - state.lastFps) >= 5 || state.lastSenderLogAtMs == 0 ||
                   nowMs - state.lastSenderLogAtMs >= 5000;
  state.lastReasonIndex = index;
  state.lastFps = fps;
  if (!due) return;
  state.lastSenderLogAtMs = nowMs;
  const std::uint64_t bytes = valueOr(video.bytes_sent, std::uint64_t{0});
  const std::uint64_t qp = valueOr(video.qp_sum, std::uint64_t{0});
  const std::uint64_t encoded = valueOr(video.frames_encoded, 0u);
  // These samples move only when a line is written, so the bitrate and the qp cover the whole time
  // since the previous line, not just one report.
  const std::uint64_t previousBytes = state.sampleBytesSent.exchange(bytes);
  const std::uint64_t previousQp = state.sampleQpSum.exchange(qp);
  const std::uint64_t previousEncoded = state.sampleFramesEncoded.exchange(encoded);
  const std::int64_t previousMs = state.sampleAtMs.exchange(nowMs);
  std::string extras;
  if (previousMs > 0 && previousMs < nowMs && bytes >= previousBytes) {
    extras = ", " + std::to_string((bytes - previousBytes) * 8 /
                                   static_cast<std::uint64_t>(nowMs - previousMs)) +
             " kbps";
    if (video.target_bitrate.is_defined()) {
      extras += " of " + std::to_string(static_cast<std::int64_t>(*video.target_bitrate / 1000)) +
                " target";
    }
    // Mean quantizer per frame encoded since the last line: a sum grown by 3000 over 100 frames
    // prints 30. Requiring new frames also rules out a zero divisor.
    if (encoded > previousEncoded && qp >= previousQp) {
      extras += ", qp " + std::to_string((qp - previousQp) / (encoded - previousEncoded));
    }
  }
  logLine("qual", "sender: " + std::to_string(fps) + " fps out, limited by " + reason +
                      " (encoded " + std::to_string(encoded) + ", sent " +
                      std::to_string(valueOr(video.frames_sent, 0u)) + extras + ")");
}

// Shares ownership of the state, so a report delivered late still has somewhere to write.
class SenderStatsCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit SenderStatsCallback(std::shared_ptr<SenderStatsState> state)
      : state_(std::move(state)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    if (state_ && report) applySenderStats(*state_, *report, rtc::TimeMillis());
  }

 private:
  std::shared_ptr<SenderStatsState> state_;
};

}  // namespace

bool pipelineRatesSettled(int captured, int accepted, int loggedCaptured, int loggedAccepted) {
  auto stable = [](int now, int logged) {
    const int diff = std::abs(now - logged);
    // Both limits must hold. From 60 to 62 is stable (10 <= 60), but from 8 to 10 is not (10 > 8);
    // from a logged 0, even 1 counts as a move.
    return diff < 3 && 5 * diff <= std::max(logged, 1);
  };
  // A negative logged rate means nothing was logged yet, which is never settled.
  return loggedCaptured >= 0 && stable(captured, loggedCaptured) &&
         stable(accepted, loggedAccepted);
}

std::string pipelineText(int captured, int accepted) {
  return "pipeline: captured " + std::to_string(captured) + " fps, accepted " +
         std::to_string(accepted) + " fps" +
         (4 * accepted < 3 * captured && captured > 0 ? "  <- the adapter is dropping most frames"
                                                      : "");
}

void applySenderStats(SenderStatsState& state, const webrtc::RTCStatsReport& report,
                      std::int64_t nowMs) {
  updateIcePath(state, report);

  std::uint64_t totalBytes = 0;
  std::uint64_t keyframeRequests = 0, nacks = 0, videoBytes = 0, videoEncoded = 0;
  double videoTarget = 0;
  const webrtc::RTCOutboundRTPStreamStats* firstVideo = nullptr;
  for (const webrtc::RTCStats& stats : report) {
    if (!isOutbound(stats)) continue;
    const auto& out = stats.cast_to<webrtc::RTCOutboundRTPStreamStats>();
    // The total covers every outbound stream with its headers, while the video sum further down
    // counts bytes_sent alone, so the two rates differ even with video only.
    totalBytes += valueOr(out.bytes_sent, std::uint64_t{0}) +
                  valueOr(out.header_bytes_sent, std::uint64_t{0});
    if (valueOr(out.kind, std::string()) != "video") continue;
    // The log line describes this one stream, whereas the sums cover all video streams.
    if (!firstVideo) firstVideo = &out;
    keyframeRequests += valueOr(out.fir_count, 0u) + valueOr(out.pli_count, 0u);
    nacks += valueOr(out.nack_count, 0u);
    videoBytes += valueOr(out.bytes_sent, std::uint64_t{0});
    videoEncoded += valueOr(out.frames_encoded, 0u);
    videoTarget += valueOr(out.target_bitrate, 0.0);
  }
  const std::int64_t totalKbps =
      swapSample(state.totalBytesAtSample, state.totalSampleAtMs, totalBytes, nowMs, 8);
  // A negative result leaves the last good rate standing instead of publishing a false zero.
  if (totalKbps >= 0) state.totalSendKbps = static_cast<std::uint32_t>(totalKbps);
  const std::int64_t videoBps =
      swapSample(state.videoBytesAtSample, state.videoSampleAtMs, videoBytes, nowMs, 8000);
  if (videoBps >= 0) state.videoSendBps = static_cast<int>(videoBps);
  state.videoTargetBps = static_cast<int>(videoTarget);
  state.videoFramesEncoded = videoEncoded;

  std::int64_t lost = 0;
  // Both start over at -1 for each report, so values from an earlier report do not linger when
  // this one has none. With several video streams the worst value wins; a fraction of 0.05 becomes
  // 50.
  int lostPermille = -1, roundTripMs = -1;
  for (const webrtc::RTCStats& stats : report) {
    if (std::string(stats.type()) != webrtc::RTCRemoteInboundRtpStreamStats::kType) continue;
    const auto& in = stats.cast_to<webrtc::RTCRemoteInboundRtpStreamStats>();
    if (valueOr(in.kind, std::string()) != "video") continue;
    lost += valueOr(in.packets_lost, 0);
    if (in.fraction_lost.is_defined())
      lostPermille = std::max(lostPermille, static_cast<int>(*in.fraction_lost * 1000 + 0.5));
    if (in.round_trip_time.is_defined())
      roundTripMs = std::max(roundTripMs, static_cast<int>(*in.round_trip_time * 1000 + 0.5));
  }
  state.videoLostPermille = lostPermille;
  state.videoRoundTripMs = roundTripMs;
  const auto* pair = selectedPair(report);
  // Reads 0 both without a selected pair and when the pair carries no estimate.
  state.availableOutgoingBps =
      pair ? static_cast<int>(valueOr(pair->available_outgoing_bitrate, 0.0)) : 0;
  state.keyframeRequests = keyframeRequests;
  state.nackCount = nacks;
  state.packetsLost = lost;

  if (firstVideo) logSenderLine(state, *firstVideo, nowMs);
}

rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> makeSenderStatsCallback(
    std::shared_ptr<SenderStatsState> state) {
  return rtc::make_ref_counted<SenderStatsCallback>(std::move(state));
}

}  // namespace halvit
