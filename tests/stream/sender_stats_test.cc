/*
 * Feeds hand-built WebRTC stats reports to applySenderStats and checks the values it leaves in
 * SenderStatsState and the lines it logs. report() turns a Video and a Path into the stats objects
 * of one report, and each test changes those inputs between calls. The state carries over from
 * call to call: rates come from the difference between two reports, and log lines depend on
 * earlier ones, so the order and times of the calls matter.
 */
#include "stream/sender_stats.h"

#include <gtest/gtest.h>

#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtcstats_objects.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

using testing::LogCapture;

struct Video {
  // Byte, frame, QP and request counts are running totals, as in WebRTC, so a test raises them
  // between reports instead of setting per-second values.
  std::uint64_t bytes = 0;
  std::uint64_t headerBytes = 0;
  std::uint32_t fir = 0, pli = 0, nack = 0;
  double target = 0;
  std::uint32_t encoded = 0, sent = 0;
  std::uint64_t qpSum = 0;
  double fps = 30;
  std::string reason = "none";
};

// The defaults describe a selected host-to-host pair; a test overrides only the fields that should
// break that.
struct Path {
  std::string local = "host";
  std::string remote = "host";
  std::string relayProtocol;
  bool nominated = true;
  std::string state = "succeeded";
  double available = 5000000;
};

// A null video or path leaves its objects out of the report altogether, and so does an audioBytes
// of 0. The lost count needs a video, since it travels in that stream's remote report.
rtc::scoped_refptr<webrtc::RTCStatsReport> report(const Video* video, const Path* path,
                                                  std::uint64_t audioBytes = 0,
                                                  std::int32_t lost = 0) {
  // Every report is stamped 0; the time that counts for rates is the millisecond argument given to
  // applySenderStats.
  auto r = webrtc::RTCStatsReport::Create(std::int64_t{0});
  if (path) {
    auto pair = std::make_unique<webrtc::RTCIceCandidatePairStats>("P", 0);
    pair->nominated = path->nominated;
    pair->state = path->state;
    // The pair names its candidates by id, so these must match the ids "L" and "R" given to the
    // candidate objects below.
    pair->local_candidate_id = "L";
    pair->remote_candidate_id = "R";
    pair->available_outgoing_bitrate = path->available;
    r->AddStats(std::move(pair));
    auto local = std::make_unique<webrtc::RTCLocalIceCandidateStats>("L", 0);
    local->candidate_type = path->local;
    // Left undefined when empty, as for a candidate that uses no relay.
    if (!path->relayProtocol.empty()) local->relay_protocol = path->relayProtocol;
    r->AddStats(std::move(local));
    auto remote = std::make_unique<webrtc::RTCRemoteIceCandidateStats>("R", 0);
    remote->candidate_type = path->remote;
    r->AddStats(std::move(remote));
  }
  if (video) {
    auto out = std::make_unique<webrtc::RTCOutboundRTPStreamStats>("V", 0);
    out->kind = "video";
    out->bytes_sent = video->bytes;
    out->header_bytes_sent = video->headerBytes;
    out->fir_count = video->fir;
    out->pli_count = video->pli;
    out->nack_count = video->nack;
    out->target_bitrate = video->target;
    out->frames_encoded = video->encoded;
    out->frames_sent = video->sent;
    out->qp_sum = video->qpSum;
    out->frames_per_second = video->fps;
    out->quality_limitation_reason = video->reason;
    r->AddStats(std::move(out));
    auto remoteIn = std::make_unique<webrtc::RTCRemoteInboundRtpStreamStats>("RI", 0);
    remoteIn->kind = "video";
    remoteIn->packets_lost = lost;
    r->AddStats(std::move(remoteIn));
  }
  if (audioBytes) {
    auto audio = std::make_unique<webrtc::RTCOutboundRTPStreamStats>("A", 0);
    audio->kind = "audio";
    audio->bytes_sent = audioBytes;
    r->AddStats(std::move(audio));
  }
  return r;
}

TEST(SenderStats, PathRatesCountersAndSenderLines) {
  LogCapture log("sender_stats");
  SenderStatsState state;
  Path path;
  Video video;
  video.bytes = 1000000;
  video.headerBytes = 50000;
  video.target = 4000000;
  video.encoded = 100;
  video.sent = 99;
  video.qpSum = 2000;
  video.fir = 1;
  video.pli = 2;
  video.nack = 3;

  applySenderStats(state, *report(&video, &path, 10000, 4), 1000);
  EXPECT_EQ(state.pathDirect.load(), 1);
  {
    // The candidate strings are read under the mutex; the numbers beside them are read with load()
    // and need no lock.
    std::lock_guard<std::mutex> lock(state.mutex);
    EXPECT_EQ(state.localCandidateType, "host");
    EXPECT_EQ(state.relayProtocol, "");
  }
  EXPECT_EQ(state.totalSendKbps.load(), 0u);  // one sample: no rate yet
  // FIR and PLI requests are added together: 1 + 2.
  EXPECT_EQ(state.keyframeRequests.load(), 3u);
  EXPECT_EQ(state.nackCount.load(), 3u);
  EXPECT_EQ(state.packetsLost.load(), 4);
  EXPECT_EQ(state.availableOutgoingBps.load(), 5000000);
  EXPECT_EQ(state.videoTargetBps.load(), 4000000);

  // One second later: 500000 more video bytes, 10000 more audio bytes.
  video.bytes += 500000;
  video.encoded += 30;
  video.sent += 30;
  video.qpSum += 30 * 25;
  applySenderStats(state, *report(&video, &path, 20000, 4), 2000);
  // 500000 bytes in 1000 ms is 4000000 bits per second; the header bytes did not change and add
  // nothing.
  EXPECT_EQ(state.videoSendBps.load(), 4000000);
  EXPECT_EQ(state.totalSendKbps.load(), (500000u + 10000u) * 8 / 1000);

  // A counter that went backwards leaves the rate as it was.
  video.bytes -= 1000;
  applySenderStats(state, *report(&video, &path, 20000, 4), 3000);
  EXPECT_EQ(state.videoSendBps.load(), 4000000);

  // Path lines: one for the first classification, one per change.
  Path relay;
  relay.local = "relay";
  relay.remote = "srflx";
  relay.relayProtocol = "tcp";
  applySenderStats(state, *report(nullptr, &relay), 3500);
  EXPECT_EQ(state.pathDirect.load(), 0);
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    EXPECT_EQ(state.localCandidateType, "relay");
    EXPECT_EQ(state.relayProtocol, "tcp");
  }
  // No selected pair: the path stays.
  Path pending = relay;
  // A pair that succeeded but is not nominated does not count as selected.
  pending.nominated = false;
  applySenderStats(state, *report(nullptr, &pending), 3600);
  EXPECT_EQ(state.pathDirect.load(), 0);

  // Three reports in a row used the host pair, yet the line appears once.
  EXPECT_EQ(log.settledLines("ICE path is direct (host-host) - LAN bitrate floor active").size(),
            1u);
  EXPECT_EQ(log.settledLines("ICE path is not direct (relay-srflx) - LAN bitrate floor off").size(),
            1u);
  // The first report logs a sender line; the second (1 s later, same reason
  // and rate) does not; nor does the third.
  const auto sender = log.settledLines("sender: ");
  // Stops the test here on a wrong count, because sender[0] is read next.
  ASSERT_EQ(sender.size(), 1u);
  EXPECT_NE(sender[0].find("sender: 30 fps out, limited by none (encoded 100, sent 99)"),
            std::string::npos)
      << sender[0];
}

// Each step adds 250000 bytes in a second, which is 2000 kbps, and 30 frames with a QP sum of
// 1200, which averages 40.
TEST(SenderStats, SenderLineEveryFiveSecondsOrOnAChange) {
  LogCapture log("sender_stats_cadence");
  SenderStatsState state;
  Video video;
  video.reason = "bandwidth";
  video.target = 2000000;
  for (int i = 0; i <= 10; ++i) {
    video.bytes = 250000ull * i;
    video.encoded = 30 * i;
    video.qpSum = 30ull * i * 40;
    applySenderStats(state, *report(&video, nullptr), 1000 + 1000 * i);
  }
  // At 1000 (first), 6000 and 11000.
  auto lines = log.settledLines("limited by bandwidth");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("2000 kbps of 2000 target, qp 40)"), std::string::npos) << lines[1];
  video.reason = "cpu";
  // Only 500 ms after the line at 11000, so the new reason alone brings this one out.
  applySenderStats(state, *report(&video, nullptr), 11500);
  EXPECT_EQ(log.settledLines("limited by cpu").size(), 1u);
  video.reason = "cpu";
  video.fps = 20;  // a jump of 5 or more logs at once
  applySenderStats(state, *report(&video, nullptr), 11600);
  EXPECT_EQ(log.settledLines("sender: 20 fps out, limited by cpu").size(), 1u);
}

// The first two arguments are the current captured and accepted rates, the last two those logged
// before, with -1 for none. Both rates must stay close: 32 against 30 is settled, 33 is not.
TEST(SenderStats, PipelineLineRule) {
  EXPECT_FALSE(pipelineRatesSettled(30, 30, -1, -1));  // never logged
  EXPECT_TRUE(pipelineRatesSettled(32, 30, 30, 30));
  EXPECT_FALSE(pipelineRatesSettled(33, 30, 30, 30));
  EXPECT_TRUE(pipelineRatesSettled(30, 21, 30, 20));
  EXPECT_FALSE(pipelineRatesSettled(30, 2, 30, 1));  // a fifth of a small rate
  // The note about dropped frames appears at 20 accepted of 30 but not at 23, and a capture of 0
  // fps does not trigger it.
  EXPECT_EQ(pipelineText(30, 20), "pipeline: captured 30 fps, accepted 20 fps  <- the adapter is dropping most frames");
  EXPECT_EQ(pipelineText(30, 23), "pipeline: captured 30 fps, accepted 23 fps");
  EXPECT_EQ(pipelineText(0, 0), "pipeline: captured 0 fps, accepted 0 fps");
}

}  // namespace
}  // namespace halvit
