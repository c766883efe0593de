/*
 * Drives a file's AV1 encode from decoded NV12 pictures to MP4 samples. An encoder is configured
 * to deliver into the collector and must be in the context before the first picture is submitted.
 * Each picture is copied, encoded and followed by a short wait and a drain, which writes whatever
 * has come back. The RTP timestamp ties a chunk to its picture: `timeMap` turns it back into the
 * 100-ns time. Up to three pictures may still be outstanding after a submission, so the end of a
 * stream needs one more wait, with no slack, and a drain.
 */
#include "media/av1_encoder_bridge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "api/video/nv12_buffer.h"
#include "api/video/video_bitrate_allocation.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "capture/frame_adapters.h"
#include "diagnostics/page_text.h"
#include "encode/encoder_selection.h"
#include "encode/video_encoder_factory.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "os/picture_geometry.h"

namespace halvit {

namespace {

constexpr unsigned kQpMax = 56;
constexpr std::size_t kMaxPayloadBytes = 1200;

struct EncodedChunk {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
  std::uint32_t rtpTimestamp = 0;
};

// 100-ns units to the 90 kHz clock, to the nearest tick.
std::int64_t toRtpTicks(std::int64_t hns) { return (hns * 9 + 500) / 1000; }

}  // namespace

class Av1Collector final : public webrtc::EncodedImageCallback {
 public:
  // The bytes are copied before the lock is taken, so a large image does not hold up the drain.
  // The queue and the count change under one lock, and a waiter that sees the new count also finds
  // the chunk.
  Result OnEncodedImage(const webrtc::EncodedImage& image,
                        const webrtc::CodecSpecificInfo* /*info*/) override {
    EncodedChunk chunk;
    chunk.data.assign(image.data(), image.data() + image.size());
    chunk.keyframe = image._frameType == webrtc::VideoFrameType::kVideoFrameKey;
    chunk.rtpTimestamp = image.Timestamp();
    {
      std::lock_guard<std::mutex> hold(mutex);
      queue.push_back(std::move(chunk));
      ++delivered;
    }
    wake.notify_all();
    return Result(Result::OK);
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<EncodedChunk> queue;  // guarded by mutex
  // Counts up for the whole run and is not lowered by a drain, so it can be compared with the
  // context's `submitted`.
  std::uint64_t delivered = 0;     // guarded by mutex
};

// The collector exists from the start, so an encoder can be configured against it; `encoder` stays
// null until the caller sets it.
Av1EncodeContext::Av1EncodeContext(const TranscodeContext& context, TranscodeResult& result,
                                   Mp4Writer& writer, std::uint64_t& framesWritten)
    : context(context),
      result(result),
      writer(writer),
      framesWritten(framesWritten),
      collector(std::make_unique<Av1Collector>()) {}

Av1EncodeContext::~Av1EncodeContext() {
  // The encoder may still hold the collector; it goes first.
  if (encoder) encoder->Release();
  encoder.reset();
}

webrtc::EncodedImageCallback& av1CollectorCallback(Av1Collector& collector) { return collector; }

std::unique_ptr<webrtc::VideoEncoder> createAv1Encoder(const TranscodeContext& context,
                                                       Av1Collector& collector,
                                                       std::string& description) {
  // A file's encoder keeps its cores from the first frame to the last,
  // whatever the load: nothing about it changes mid-file.
  auto factory = makeFileVideoEncoderFactory("auto", std::make_shared<EncoderSelection>());
  if (!factory) return nullptr;
  // The first AV1 format decides: if its encoder cannot be made or refuses the settings, the
  // result is null and no later format is tried.
  for (const webrtc::SdpVideoFormat& format : factory->GetSupportedFormats()) {
    if (upperCase(format.name) != "AV1") continue;
    return configureAv1Encoder(factory->CreateVideoEncoder(format), context, collector,
                               description);
  }
  return nullptr;
}

std::unique_ptr<webrtc::VideoEncoder> configureAv1Encoder(
    std::unique_ptr<webrtc::VideoEncoder> encoder, const TranscodeContext& context,
    Av1Collector& collector, std::string& description) {
  if (!encoder) return nullptr;
  const auto kbps = static_cast<unsigned>(context.bitrate / 1000);
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecAV1;
  codec.width = static_cast<std::uint16_t>(context.width);
  codec.height = static_cast<std::uint16_t>(context.height);
  codec.startBitrate = kbps;
  // The codec's rates are in kbit/s. 4,500,000 bit/s gives start 4500, maximum 6750 and minimum
  // 1000; 800,000 gives 800, 1200 and 800, so the minimum does not exceed the target.
  codec.maxBitrate = kbps * 3 / 2;
  codec.minBitrate = std::min(kbps, 1000u);
  // Whole frames a second, at least 1: 29.97 becomes 30 and 0.3 becomes 1. SetRates below gets the
  // exact rate.
  codec.maxFramerate = static_cast<std::uint32_t>(std::max(1L, std::lround(context.fps)));
  codec.active = true;
  codec.qpMax = kQpMax;
  codec.numberOfSimulcastStreams = 1;
  webrtc::SimulcastStream& layer = codec.simulcastStream[0];
  layer.width = context.width;
  layer.height = context.height;
  layer.maxFramerate = static_cast<float>(codec.maxFramerate);
  layer.numberOfTemporalLayers = 1;
  layer.maxBitrate = codec.maxBitrate;
  layer.targetBitrate = kbps;
  layer.minBitrate = codec.minBitrate;
  layer.qpMax = kQpMax;
  layer.active = true;
  codec.SetScalabilityMode(webrtc::ScalabilityMode::kL1T1);
  // Every submitted picture should come back: the wait compares deliveries with submissions, and
  // more than three dropped frames would make each later wait run to its timeout.
  codec.SetFrameDropEnabled(false);

  encoder->RegisterEncodeCompleteCallback(&collector);
  // hardware_concurrency may return 0 when the count is unknown.
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), cores,
                                                kMaxPayloadBytes);
  if (encoder->InitEncode(&codec, settings) != 0) return nullptr;

  webrtc::VideoBitrateAllocation allocation;
  // Bits per second here, unlike the kbit/s fields above.
  allocation.SetBitrate(0, 0, static_cast<std::uint32_t>(context.bitrate));
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, context.fps));
  const webrtc::VideoEncoder::EncoderInfo info = encoder->GetEncoderInfo();
  description =
      info.implementation_name + (info.is_hardware_accelerated ? " (hardware)" : " (software)");
  return encoder;
}

bool encodeAv1Frame(Av1EncodeContext& bridge, const os::MediaSample& sample,
                    std::int64_t relativeHns) {
  const int width = bridge.context.width;
  const int height = bridge.context.height;
  // A picture whose planes do not fit its buffer cannot be read: skipped.
  if (sample.width != width || sample.height != height || (width & 1) || (height & 1) ||
      !os::nv12Fits(width, height, sample.stride, sample.uvStride, sample.uvOffset,
                    sample.data.size()))
    return true;

  rtc::scoped_refptr<webrtc::NV12Buffer> buffer = webrtc::NV12Buffer::Create(width, height);
  for (int i = 0; i < height; ++i)
    std::memcpy(buffer->MutableDataY() + static_cast<std::size_t>(i) * buffer->StrideY(),
                sample.data.data() + static_cast<std::size_t>(i) * sample.stride,
                static_cast<std::size_t>(width));
  // Chroma has half the rows but full-width ones, since U and V bytes alternate. Rows are copied
  // singly because the strides may differ.
  for (int i = 0; i < height / 2; ++i)
    std::memcpy(buffer->MutableDataUV() + static_cast<std::size_t>(i) * buffer->StrideUV(),
                sample.data.data() + sample.uvOffset + static_cast<std::size_t>(i) * sample.uvStride,
                static_cast<std::size_t>(width));

  // 333,667 units become 3003 ticks. The 32-bit value wraps after about 13 hours, but the map
  // keeps the full time, so written times do not wrap.
  const auto rtp = static_cast<std::uint32_t>(toRtpTicks(relativeHns));
  bridge.timeMap[rtp] = relativeHns;
  // A gop of 60 makes pictures 0, 60 and 120 key frames; the floor of 1 avoids a division by zero.
  // Skipped pictures are not counted and do not shift the pattern.
  const int gop = std::max(1, bridge.context.gop);
  const std::vector<webrtc::VideoFrameType> types = {
      bridge.submitted % static_cast<std::uint64_t>(gop) == 0
          ? webrtc::VideoFrameType::kVideoFrameKey
          : webrtc::VideoFrameType::kVideoFrameDelta};
  const webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                       .set_video_frame_buffer(buffer)
                                       .set_timestamp_rtp(rtp)
                                       .set_timestamp_us(relativeHns / 10)
                                       .set_color_space(webrtcColorSpace(
                                           {bridge.context.colour.primaries,
                                            bridge.context.colour.transfer,
                                            bridge.context.colour.matrix,
                                            bridge.context.colour.fullRange}))
                                       .build();
  const int rc = bridge.encoder->Encode(frame, &types);
  if (rc < 0) {
    bridge.result.error =
        fillPageText("The AV1 encoder failed ({code}).", {{"code", std::to_string(rc)}});
    return false;
  }
  ++bridge.submitted;
  // With 10 submitted this returns once 7 are delivered, which bounds the backlog. A timeout is no
  // error; the drain takes what is there.
  waitForEncodedFrames(*bridge.collector, bridge.submitted, 3, 2000);
  return drainAv1Output(bridge);
}

void waitForEncodedFrames(Av1Collector& collector, std::uint64_t target, std::uint64_t slack,
                          int timeoutMs) {
  std::unique_lock<std::mutex> hold(collector.mutex);
  // The slack is added to the left side because `target - slack` would wrap for the first
  // pictures, such as 2 - 3.
  collector.wake.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                          [&] { return collector.delivered + slack >= target; });
}

bool drainAv1Output(Av1EncodeContext& bridge) {
  std::deque<EncodedChunk> chunks;
  {
    std::lock_guard<std::mutex> hold(bridge.collector->mutex);
    // Swapping empties the queue at once, so the encoder's callback is not blocked while samples
    // are written.
    chunks.swap(bridge.collector->queue);
  }
  for (const EncodedChunk& chunk : chunks) {
    const auto entry = bridge.timeMap.find(chunk.rtpTimestamp);
    if (entry == bridge.timeMap.end()) continue;  // never submitted by us
    const std::int64_t relative = entry->second;
    // Each entry serves once: a second chunk with the same timestamp finds none and is skipped.
    bridge.timeMap.erase(entry);
    bool keyUnit = false;  // only places the stored header; the chunk's flag decides the rest
    // Runs before the `started` check because the sequence header it stores is needed there for
    // the first key chunk.
    if (!bridge.store.buildTemporalUnit(chunk.data.data(), chunk.data.size(), bridge.sample,
                                        keyUnit) ||
        bridge.sample.empty())
      continue;
    if (!bridge.started) {
      // The track must open on a key frame, so earlier chunks are discarded.
      if (!chunk.keyframe) continue;
      if (bridge.store.obu.empty() || !bridge.store.info.valid) {
        bridge.result.error = pageText("The AV1 encoder produced no sequence header.");
        return false;
      }
      // The format goes to the writer once, before the first sample; 90000 matches the ticks from
      // `toRtpTicks`.
      bridge.writer.setVideoFormat(bridge.context.width, bridge.context.height, 90000,
                                   buildAv1CodecConfig(bridge.store));
      bridge.started = true;
    }
    if (!bridge.writer.addVideoSample(bridge.sample.data(), bridge.sample.size(),
                                      toRtpTicks(relative), chunk.keyframe)) {
      bridge.result.error = pageText("Writing the output failed partway - is the disk full?");
      return false;
    }
    ++bridge.framesWritten;
  }
  return true;
}

std::vector<std::uint8_t> buildAv1CodecConfig(const Av1SequenceHeaderStore& store) {
  const Av1SequenceInfo& s = store.info;
  // For 8-bit 4:2:0, main tier and chroma position 0, the third byte is 0x0C; 10-bit makes it 0x4C
  // and 12-bit, which sets both depth flags, 0x6C.
  std::vector<std::uint8_t> config = {
      0x81,
      static_cast<std::uint8_t>((s.seqProfile << 5) | (s.seqLevelIdx & 0x1F)),
      static_cast<std::uint8_t>((s.seqTier << 7) | ((s.bitDepth > 8) << 6) |
                                ((s.bitDepth == 12) << 5) | (s.monochrome << 4) |
                                ((s.subsamplingX & 1) << 3) | ((s.subsamplingY & 1) << 2) |
                                (s.chromaSamplePosition & 3)),
      0};
  config.insert(config.end(), store.obu.begin(), store.obu.end());
  return config;
}

}  // namespace halvit
