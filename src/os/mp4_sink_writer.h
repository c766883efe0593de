#pragma once
// Writing MP4 files with H.264 video and AAC audio (FFmpeg's libx264 and AAC
// encoders and its mp4 muxer, reached through the media module: media_io.h),
// in the shape of a sink writer: the file is created up front, streams are
// described by an output type and an input type, samples go in with 100-ns
// times, and Finalize completes the file.
//
// Threads: every call comes from one thread (the owner). Each video stream
// encodes on a worker of its own behind a queue the owner bounds itself
// through `GetStatistics`; audio is encoded on the owner's thread. Failures
// come back as HRESULTs; nothing here logs.
#include <cstdint>
#include <memory>
#include <string>

#include "os/dxgi_device_manager.h"
#include "os/hresult.h"
#include "os/media_reader.h"

namespace halvit::os {

constexpr HRESULT MF_E_NOT_INITIALIZED = static_cast<HRESULT>(0xC00D36B6u);
constexpr HRESULT MF_E_SINK_NO_SAMPLES_PROCESSED = static_cast<HRESULT>(0xC00D4A44u);
constexpr std::uint32_t ERROR_PATH_NOT_FOUND_CODE = 3;
constexpr std::uint32_t ERROR_ACCESS_DENIED_CODE = 5;
constexpr std::uint32_t ERROR_WRITE_PROTECT_CODE = 19;
constexpr std::uint32_t ERROR_DISK_FULL_CODE = 112;

struct SinkWriterAttributes {
  // Hardware encoders may be used. This machine has none of its own; with a
  // device manager the simulated GPU's encoder stands in for one.
  bool hardwareTransforms = false;
  bool disableThrottling = true;
  DxgiDeviceManager* deviceManager = nullptr;  // not owned; kept referenced
};

// H.264 output type.
struct H264OutputType {
  int width = 0;
  int height = 0;
  std::uint32_t frameRateNum = 30;
  std::uint32_t frameRateDen = 1;
  std::uint32_t avgBitrate = 0;  // bit/s
  std::uint32_t profile = 100;   // High
  // The colour description written into the stream (VUI) and the file
  // (colr): H.273 code points, 2 for unspecified.
  int colourPrimaries = 2;
  int colourTransfer = 2;
  int colourMatrix = 2;
  bool fullRange = false;
};

// NV12 input of a video stream; scaled to the output size when it differs.
struct Nv12InputType {
  int width = 0;
  int height = 0;
};

// Encoder settings handed with the input type. The reduced set carries only
// the key-frame interval and the B-frame count.
struct H264EncodingParameters {
  bool full = true;
  std::uint32_t gopSize = 30;
  std::uint32_t bPictureCount = 0;
  std::uint32_t meanBitRate = 0;  // full set: peak-constrained variable rate
  std::uint32_t maxBitRate = 0;
  bool cabac = true;
};

struct AacOutputType {
  int sampleRate = 48000;
  int channels = 2;
  int avgBytesPerSecond = 24000;
};

struct SinkWriterStatistics {
  std::uint64_t samplesReceived = 0;  // handed to WriteSample
  std::uint64_t samplesEncoded = 0;   // taken by the encoder
};

class Mp4SinkWriter {
 public:
  // Creates the file at `path` (UTF-8). Folder errors come back as the
  // system's path-not-found, access-denied and write-protect codes;
  // MF_E_TOPO_CODEC_NOT_FOUND when the media module does not load.
  static HRESULT create(const std::string& path, const SinkWriterAttributes& attributes,
                        std::unique_ptr<Mp4SinkWriter>& out);
  ~Mp4SinkWriter();
  Mp4SinkWriter(const Mp4SinkWriter&) = delete;
  Mp4SinkWriter& operator=(const Mp4SinkWriter&) = delete;

  HRESULT AddVideoStream(const H264OutputType& type, int* index);
  HRESULT SetVideoInputType(int index, const Nv12InputType& input,
                            const H264EncodingParameters& parameters);
  // Late changes to the key-frame interval and B-frame count, before BeginWriting.
  HRESULT SetVideoCodecValue(int index, bool gop, std::uint32_t value);
  HRESULT AddAudioStream(const AacOutputType& type, int* index);
  // 16-bit interleaved PCM at the output type's rate and channels.
  HRESULT SetAudioInputType(int index, int sampleRate, int channels);
  HRESULT BeginWriting();

  // An NV12 picture of the input size (`sample.kind` video), or 16-bit PCM
  // (`sample.kind` audio). Times in 100-ns units.
  HRESULT WriteSample(int index, const MediaSample& sample, std::int64_t timeHns,
                      std::int64_t durationHns);
  // A gap in a stream; the container needs nothing for it.
  HRESULT SendStreamTick(int index, std::int64_t timeHns);
  HRESULT GetStatistics(int index, SinkWriterStatistics* statistics);
  // Drains the encoders and completes the file.
  HRESULT Finalize();

  // The encoder a stream uses ("libx264", "aac"); empty before its input type.
  std::string encoderName(int index) const;

 private:
  struct State;
  explicit Mp4SinkWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace halvit::os
