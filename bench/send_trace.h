#pragma once
// One line a statistics report about a sender's video, for reading a run
// second by second: what the congestion controller allows, what the encoder
// was told and what it made, and how long packets waited in the pacer.
//
//   send <t ms> est <kbps> target <kbps> sent <kbps> enc <fps> size <KB a frame>
//        qp <mean> encode <ms a frame> pacer <ms a packet> width <px> limit <reason>
//
// Rates and means are over the time since the previous report.
#include <cstdint>
#include <cstdio>
#include <string>

#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtcstats_objects.h"

namespace halvit::bench {

class SendTrace {
 public:
  // The line for `report` taken at `nowMs`; empty without a video stream.
  std::string line(const webrtc::RTCStatsReport& report, std::int64_t nowMs) {
    double estimate = 0;
    for (const auto* pair : report.GetStatsOfType<webrtc::RTCIceCandidatePairStats>()) {
      if (pair->nominated.is_defined() && *pair->nominated && pair->available_outgoing_bitrate.is_defined())
        estimate = *pair->available_outgoing_bitrate;
    }
    for (const auto* out : report.GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
      if (!out->kind.is_defined() || *out->kind != "video") continue;
      Sample now;
      now.atMs = nowMs;
      now.bytes = out->bytes_sent.ValueOrDefault(0);
      now.packets = out->packets_sent.ValueOrDefault(0);
      now.frames = out->frames_encoded.ValueOrDefault(0);
      now.qpSum = out->qp_sum.ValueOrDefault(0);
      now.encodeSeconds = out->total_encode_time.ValueOrDefault(0);
      now.pacerSeconds = out->total_packet_send_delay.ValueOrDefault(0);
      const Sample was = last_;
      last_ = now;
      if (was.atMs == 0 || now.atMs <= was.atMs) return {};
      const double seconds = (now.atMs - was.atMs) / 1000.0;
      const double frames = static_cast<double>(now.frames - was.frames);
      const double packets = static_cast<double>(now.packets - was.packets);
      char text[400];
      std::snprintf(
          text, sizeof text,
          "send %lld est %.0f target %.0f sent %.0f enc %.1f size %.1f qp %.1f encode %.1f "
          "pacer %.1f width %u limit %s",
          static_cast<long long>(nowMs), estimate / 1000,
          out->target_bitrate.ValueOrDefault(0) / 1000,
          (now.bytes - was.bytes) * 8 / seconds / 1000, frames / seconds,
          frames > 0 ? (now.bytes - was.bytes) / frames / 1000 : 0,
          frames > 0 ? (now.qpSum - was.qpSum) / frames : 0,
          frames > 0 ? (now.encodeSeconds - was.encodeSeconds) * 1000 / frames : 0,
          packets > 0 ? (now.pacerSeconds - was.pacerSeconds) * 1000 / packets : 0,
          out->frame_width.ValueOrDefault(0),
          out->quality_limitation_reason.ValueOrDefault(std::string("-")).c_str());
      return text;
    }
    return {};
  }

 private:
  struct Sample {
    std::int64_t atMs = 0;
    std::uint64_t bytes = 0;
    std::uint64_t packets = 0;
    std::uint32_t frames = 0;
    std::uint64_t qpSum = 0;
    double encodeSeconds = 0;
    double pacerSeconds = 0;
  };
  Sample last_;
};

}  // namespace halvit::bench
