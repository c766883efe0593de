#include "ui-host/stream_file_mode.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "diagnostics/log.h"
#include "diagnostics/printable_text.h"
#include "encode/video_encoder_factory.h"
#include "media/probe_video_file.h"
#include "stream/codec_preferences.h"
#include "stream/source_session.h"
#include "ui-host/headless_wall_end.h"

namespace halvit {

SourceOptions headlessFileSourceOptions(const HeadlessOptions& options,
                                        const VideoFileProbe& probe) {
  SourceOptions source;
  source.kind = kSourceSynthetic;
  source.file = options.file;
  source.passthrough = probe.passthrough && !options.live;
  source.fileKbps = probe.videoKbps;
  // The file's own sound comes from the file itself, unless no sound is wanted.
  source.audio = false;
  source.fileAudio = options.audio;
  source.label = options.label;
  source.codec = source.passthrough ? probe.videoCodecId : options.codec;
  return source;
}

namespace {

// The codec as the encoders name it ("H264"), when this machine encodes it
// live; empty when it does not.
std::string encodableCodec(const std::string& codec) {
  std::string upper = upperCase(codec);
  if (upper == "H.264") upper = "H264";
  const auto codecs = listEncodableCodecs();
  return std::find(codecs.begin(), codecs.end(), upper) == codecs.end() ? std::string() : upper;
}

// The restart of a passthrough file the link cannot carry: a live encode that
// keeps the codec when this machine encodes it, lowering the frame rate first.
SourceOptions liveFallbackOptions(SourceOptions options, int estimateKbps) {
  options.passthrough = false;
  options.linkFallback = true;
  options.linkKbps = estimateKbps;
  if (encodableCodec(options.codec).empty()) options.codec.clear();
  return options;
}

// A codec asked for a live encode that this machine cannot encode: said, as
// the wall is then offered the usual order, whose first codec it names.
void sayUnencodableCodec(const std::string& codec) {
  const auto codecs = listEncodableCodecs();
  const CodecOrder order = orderVideoCodecs(codecs, "", false);
  const std::string first = order.indices.empty() ? "none" : codecs[order.indices.front()];
  const std::string asked = printableText(upperCase(codec));
  std::printf("  codec=%s cannot be encoded live on this machine - offering %s first\n",
              asked.c_str(), first.c_str());
  logLine("warn", "video file: " + asked + " cannot be encoded live on this machine - offering " +
                      first + " first");
}

std::unique_ptr<SourceSession> startSession(const TransportConfig& config,
                                            const SourceOptions& source,
                                            std::atomic<int>& fallbackKbps,
                                            std::atomic<bool>& sourceLost,
                                            HeadlessWallEnd& wallEnd) {
  // The session reads the options' codec only for passthrough; a live encode
  // takes the "--codec" preference through the transport, as the windowed
  // application hands over the codec it chose.
  TransportConfig transportConfig = config;
  if (!source.passthrough) transportConfig.codec = source.codec;
  auto session = std::make_unique<SourceSession>(config.streamId, std::move(transportConfig), source);
  session->onLinkFallback = [&fallbackKbps](int estimateKbps) {
    fallbackKbps = std::max(estimateKbps, 0);
  };
  // The file's playback ended on a failure (read error, failed loop seek,
  // the file cut short): nothing more will reach the wall.
  session->onSourceLost = [&sourceLost] { sourceLost = true; };
  // "--no-audio", or a file without sound: no audio track at all.
  session->audioInputsFixed = true;
  wallEnd.wire(*session);
  // Ctrl+C while the wall is being reached (or does not answer) ends the wait.
  AbortOnStop abort([raw = session.get()] { raw->abortStart(); });
  if (!session->start()) return nullptr;
  return session;
}

}  // namespace

int streamVideoFile(const HeadlessOptions& options, const TransportConfig& config) {
  using namespace std::chrono_literals;
  const VideoFileProbe probe = probeVideoFile(options.file);
  if (!probe.ok) {
    std::fprintf(stderr, "video file: %s\n", probe.error.c_str());
    return 3;
  }
  std::printf("  file=%s  %s\n", printableText(probe.fileName).c_str(),
              probe.passthrough ? "passthrough (no re-encode)" : "decoded + encoded live");
  SourceOptions source = headlessFileSourceOptions(options, probe);
  if (!source.passthrough && !options.codec.empty() && encodableCodec(options.codec).empty())
    sayUnencodableCodec(options.codec);
  std::atomic<int> fallbackKbps{-1};
  std::atomic<bool> sourceLost{false};
  // Outlives every session: their signaling threads report into it.
  HeadlessWallEnd wallEnd;
  if (headlessStopRequested()) return 0;
  std::unique_ptr<SourceSession> session =
      startSession(config, source, fallbackKbps, sourceLost, wallEnd);
  if (!session) {
    if (headlessStopRequested()) return 0;  // stopped while it started
    std::fprintf(stderr, "session start failed\n");
    return 2;
  }
  std::printf("streaming - Ctrl+C to stop\n");
  std::fflush(stdout);
  // The stop flag and the wall's end are polled every 250 ms; the statistics
  // step and the status line come once a second.
  auto nextTick = std::chrono::steady_clock::now() + 1s;
  while (!headlessStopRequested() && !wallEnd.ended() && !sourceLost) {
    std::this_thread::sleep_for(250ms);
    if (std::chrono::steady_clock::now() < nextTick) continue;
    nextTick += 1s;
    if (session->transport) session->transport->tick();
    const int estimate = fallbackKbps.exchange(-1);
    if (estimate >= 0 && source.passthrough) {
      // The tick that reported it has returned: the session can go now.
      source = liveFallbackOptions(source, estimate);
      logLine("warn", "'" + source.label + "': the network to the wall is not carrying this file as is (" +
                          std::to_string(source.fileKbps) + " kbps, estimate " +
                          std::to_string(estimate) +
                          " kbps) - encoding it live instead, lowering the frame rate before the quality");
      session->stop();
      session = startSession(config, source, fallbackKbps, sourceLost, wallEnd);
      if (!session) {
        if (headlessStopRequested()) return 0;
        std::fprintf(stderr, "session start failed\n");
        return 2;
      }
      continue;
    }
    std::printf("  connected=%d  captured=%dfps  encoded=%dfps  send=%dkbps\n",
                session->isConnected() ? 1 : 0, session->capturedFps(), session->encodeFps(),
                session->sendKbps());
    std::fflush(stdout);
  }
  session->stop();
  session.reset();
  if (wallEnd.ended()) return wallEnd.code();
  if (sourceLost) {
    // The code of a capture that failed: the file can no longer be played.
    std::fprintf(stderr, "video file: '%s' can no longer be read - stream ended\n",
                 printableText(probe.fileName).c_str());
    return 3;
  }
  return 0;
}

}  // namespace halvit
