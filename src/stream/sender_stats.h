#pragma once
// What the send statistics of one transport say: the selected ICE path, the
// total and video send rates, keyframe requests, NACKs and losses, and the
// periodic "sender" log line. Written by the statistics callback on the
// WebRTC signaling thread, read by the transport's tick on its own thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace webrtc {
class RTCStatsReport;
class RTCStatsCollectorCallback;
}  // namespace webrtc

namespace rtc {
template <typename T>
class scoped_refptr;
}

namespace halvit {

struct SenderStatsState {
  int lastReasonIndex = -1;  // the callback's thread only
  int lastFps = 0;
  std::atomic<std::uint64_t> sampleBytesSent{0};
  std::atomic<std::uint64_t> sampleQpSum{0};
  std::atomic<std::uint64_t> sampleFramesEncoded{0};
  std::atomic<std::int64_t> sampleAtMs{0};
  std::int64_t lastSenderLogAtMs = 0;
  std::atomic<int> pathDirect{-1};  // 1 host-host, 0 otherwise, -1 unknown
  std::atomic<int> loggedPathDirect{-2};

  std::mutex mutex;  // guards the two strings
  std::string localCandidateType;
  std::string relayProtocol;

  std::atomic<std::uint64_t> totalBytesAtSample{0};
  std::atomic<std::int64_t> totalSampleAtMs{0};
  std::atomic<std::uint32_t> totalSendKbps{0};
  std::atomic<std::uint64_t> keyframeRequests{0};
  std::atomic<std::uint64_t> nackCount{0};
  std::atomic<std::int64_t> packetsLost{0};
  // The wall's last receiver report on the video: the share lost (in
  // thousandths) and the round trip; -1 before the first.
  std::atomic<int> videoLostPermille{-1};
  std::atomic<int> videoRoundTripMs{-1};
  std::atomic<int> availableOutgoingBps{0};
  std::atomic<int> videoSendBps{0};
  std::atomic<int> videoTargetBps{0};
  std::atomic<std::uint64_t> videoFramesEncoded{0};
  std::atomic<std::uint64_t> videoBytesAtSample{0};
  std::atomic<std::int64_t> videoSampleAtMs{0};
};

// The "pipeline" line is logged again only when a rate moved by 3 or more,
// or by more than a fifth of the logged value.
bool pipelineRatesSettled(int captured, int accepted, int loggedCaptured, int loggedAccepted);
std::string pipelineText(int captured, int accepted);

// Folds one statistics report taken at `nowMs` (a millisecond clock) into
// the state and logs the path and "sender" lines when due.
void applySenderStats(SenderStatsState& state, const webrtc::RTCStatsReport& report,
                      std::int64_t nowMs);

// A fresh callback for one statistics request; holds its share of the state.
rtc::scoped_refptr<webrtc::RTCStatsCollectorCallback> makeSenderStatsCallback(
    std::shared_ptr<SenderStatsState> state);

}  // namespace halvit
