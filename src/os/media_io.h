#pragma once
// The FFmpeg-backed side of MediaReader, Mp4SinkWriter and the H.264 decoder
// that checks and receives video (encode/h264_video_decoder.h), made by a
// module of its own (ffmpeg/media_io_module.cc) that the program loads when it
// first opens or writes a media file or decodes H.264 (media_io_loader.h):
// FFmpeg and the libraries it brings are then mapped only by a process that
// needs them.
//
// Both the program and the module compile this header; the module holds no
// state of ours and is given what it needs here. A change to anything the
// two share (this header, media_reader.h, mp4_sink_writer.h) renames the entry.
//
// Threads: as MediaReader and Mp4SinkWriter; a decoder serves one thread at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/hresult.h"
#include "os/media_reader.h"
#include "os/mp4_sink_writer.h"

namespace halvit::os {

// MediaReader's calls, on an open file.
class MediaReaderBackend {
 public:
  virtual ~MediaReaderBackend() = default;
  virtual const std::vector<MediaStreamInfo>& streams() const = 0;
  virtual std::int64_t durationUs() const = 0;
  virtual std::int64_t startUs() const = 0;
  virtual HRESULT selectCompressed(int stream, bool annexB) = 0;
  virtual HRESULT selectVideo(int stream, const VideoOutput& output) = 0;
  virtual HRESULT selectAudio(int stream, const AudioOutput& output) = 0;
  virtual void deselectAll() = 0;
  virtual ReadStatus read(MediaSample& out) = 0;
  virtual HRESULT lastError() const = 0;
  virtual MediaDamage damage() const = 0;
  virtual std::int64_t timelineShiftUs() const = 0;
  virtual std::vector<IndexedUnit> indexedUnits(int stream) const = 0;
  virtual HRESULT seek(std::int64_t timeUs) = 0;
  virtual DecoderInfo decoderInfo(int stream) const = 0;
  virtual std::string formatName() const = 0;
  // Whether a decoder here opens for the stream; selects nothing.
  virtual bool canDecode(int stream) const = 0;
};

// Mp4SinkWriter's calls, on a created file.
class Mp4WriterBackend {
 public:
  virtual ~Mp4WriterBackend() = default;
  virtual HRESULT AddVideoStream(const H264OutputType& type, int* index) = 0;
  virtual HRESULT SetVideoInputType(int index, const Nv12InputType& input,
                                    const H264EncodingParameters& parameters) = 0;
  virtual HRESULT SetVideoCodecValue(int index, bool gop, std::uint32_t value) = 0;
  virtual HRESULT AddAudioStream(const AacOutputType& type, int* index) = 0;
  virtual HRESULT SetAudioInputType(int index, int sampleRate, int channels) = 0;
  virtual HRESULT BeginWriting() = 0;
  virtual HRESULT WriteSample(int index, const MediaSample& sample, std::int64_t timeHns,
                              std::int64_t durationHns) = 0;
  virtual HRESULT SendStreamTick(int index, std::int64_t timeHns) = 0;
  virtual HRESULT GetStatistics(int index, SinkWriterStatistics* statistics) = 0;
  virtual HRESULT Finalize() = 0;
  virtual std::string encoderName(int index) const = 0;
};

// What a writer is given of the attributes: the device itself stays with the
// program.
struct Mp4WriterSetup {
  bool hardwareTransforms = false;
  // Hands a video sample to the device's textures before it is encoded; set
  // only when the writer has a device.
  std::function<HRESULT(const MediaSample&)> upload;
};

// One decoded picture as 8-bit 4:2:0 planes, valid while the callback runs.
struct DecodedI420 {
  int width = 0;
  int height = 0;
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  int strideY = 0;
  int strideU = 0;
  int strideV = 0;
};

// An H.264 decoder that hands out each picture as soon as it is complete.
class H264DecoderBackend {
 public:
  virtual ~H264DecoderBackend() = default;
  // One access unit (Annex B); `picture` is called for each picture it
  // completes. E_FAIL when the decoder refuses the data.
  virtual HRESULT decode(const std::uint8_t* data, std::size_t size,
                         const std::function<void(const DecodedI420&)>& picture) = 0;
};

// What the module's entry returns.
struct MediaIoModule {
  // MediaReader::initLibrary.
  void (*initLibrary)();
  // MediaReader::open and Mp4SinkWriter::create, past the program's own checks.
  HRESULT (*openReader)(const std::string& path, MediaReaderOptions options,
                        std::unique_ptr<MediaReaderBackend>& out);
  HRESULT (*createWriter)(const std::string& path, Mp4WriterSetup setup,
                          std::unique_ptr<Mp4WriterBackend>& out);
  // MF_E_TOPO_CODEC_NOT_FOUND when FFmpeg has no H.264 decoder.
  HRESULT (*makeH264Decoder)(std::unique_ptr<H264DecoderBackend>& out);
};

// The module's file name, beside the executable.
inline constexpr char kMediaIoModuleFile[] = "halvit-media-io.so";
// extern "C" const MediaIoModule* <kMediaIoModuleEntry>();
inline constexpr char kMediaIoModuleEntry[] = "halvit_media_io_module_6";

}  // namespace halvit::os
