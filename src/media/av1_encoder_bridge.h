#pragma once
// Feeding decoded NV12 pictures to our AV1 encoder for a file transcode and
// turning what it returns into MP4 samples: sized OBUs without temporal
// delimiters or padding, the first sequence header in front of key units
// and in the `av1C` record, decode times on a 90 kHz clock.
//
// Threads: everything runs on the transcode's thread except the collector's
// OnEncodedImage, which the encoder may call from a thread of its own; the
// collector's mutex guards its queue. Keeps libwebrtc headers out.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/av1_temporal_units.h"
#include "media/mp4_writer.h"
#include "media/transcode_records.h"
#include "os/media_reader.h"

namespace webrtc {
class VideoEncoder;
class EncodedImageCallback;
}  // namespace webrtc

namespace halvit {

// Holds what the encoder delivers until the transcode's thread drains it.
class Av1Collector;

// The bridge's state for one run; the references outlive it.
struct Av1EncodeContext {
  Av1EncodeContext(const TranscodeContext& context, TranscodeResult& result, Mp4Writer& writer,
                   std::uint64_t& framesWritten);
  ~Av1EncodeContext();
  Av1EncodeContext(const Av1EncodeContext&) = delete;
  Av1EncodeContext& operator=(const Av1EncodeContext&) = delete;

  const TranscodeContext& context;
  TranscodeResult& result;
  Mp4Writer& writer;
  std::uint64_t& framesWritten;
  std::unique_ptr<Av1Collector> collector;
  std::unique_ptr<webrtc::VideoEncoder> encoder;
  // RTP timestamp (90 kHz) -> relative time (100 ns) of frames not yet written.
  std::map<std::uint32_t, std::int64_t> timeMap;
  Av1SequenceHeaderStore store;
  std::uint64_t submitted = 0;
  bool started = false;
  std::vector<std::uint8_t> sample;
};

// The collector as the encoder's encode-complete callback.
webrtc::EncodedImageCallback& av1CollectorCallback(Av1Collector& collector);

// An AV1 encoder from our encoder factory, configured for the context's size,
// rate and bit rate and reporting to `collector`; null when the factory has
// no AV1 encoder or it refuses the settings. `description`: its name and
// " (hardware)" or " (software)".
std::unique_ptr<webrtc::VideoEncoder> createAv1Encoder(const TranscodeContext& context,
                                                       Av1Collector& collector,
                                                       std::string& description);
// The configuration half of createAv1Encoder, for an encoder already made.
std::unique_ptr<webrtc::VideoEncoder> configureAv1Encoder(
    std::unique_ptr<webrtc::VideoEncoder> encoder, const TranscodeContext& context,
    Av1Collector& collector, std::string& description);

// Encodes one NV12 picture (`sample`, the context's size) at relative time
// `relativeHns`, then writes whatever output is ready. A picture without
// usable pixels is skipped (true). False with `result.error` set when the
// encoder or the writer failed.
bool encodeAv1Frame(Av1EncodeContext& bridge, const os::MediaSample& sample,
                    std::int64_t relativeHns);

// Waits until `target` images have been delivered, less `slack`, or the
// timeout has passed.
void waitForEncodedFrames(Av1Collector& collector, std::uint64_t target, std::uint64_t slack,
                          int timeoutMs);

// Writes every delivered image as an MP4 sample. False with `result.error`
// set on a fatal problem (no sequence header before the first key unit, a
// failed write).
bool drainAv1Output(Av1EncodeContext& bridge);

// The AV1CodecConfigurationRecord of a stored sequence header.
std::vector<std::uint8_t> buildAv1CodecConfig(const Av1SequenceHeaderStore& store);

}  // namespace halvit
