// A video file from wherever the user picked it: the probe (the reader, the
// H.264 and AV1 sample scans and the first-frame decode), then the reader
// alone with every stream selected as stored, as Annex B and decoded; a
// small picture also at its own size, turned and padded into the frame an
// encoder takes. Each read is bounded, and every sample handed out must be
// as large as its own description says. Every allocation carries guard
// bytes, so a library writing past a buffer it was handed (the scaler is
// not built with the sanitizers) is caught when the buffer is freed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/private_folder.h"
#include "media/guarded_allocations.h"
#include "media/nv12_rotation.h"
#include "media/probe_video_file.h"
#include "media/source_reader.h"
#include "os/media_reader.h"
#include "os/picture_geometry.h"

namespace {

namespace os = halvit::os;

// Reads per selection, and empty reads in a row, before the input counts as done.
constexpr int kMaxReads = 48;
constexpr int kMaxEmptyReads = 64;
// Decoded pictures are scaled to this, so a file that claims a huge size
// cannot make every frame huge.
constexpr int kOutWidth = 96;
constexpr int kOutHeight = 54;
// Frames up to this many pixels are also made at the picture's own size.
constexpr int kOwnSizePixels = 64 * 64;

const std::string& mediaFile() {
  static const std::string path = fuzzPrivateFolder() + "/input";
  return path;
}

void checkSample(const os::MediaSample& s, int stream, os::PixelFormat format) {
  FUZZ_CHECK(s.stream == stream);
  switch (s.kind) {
    case os::MediaSample::Kind::compressed:
      break;
    case os::MediaSample::Kind::video: {
      FUZZ_CHECK(s.width == kOutWidth && s.height == kOutHeight);
      const std::size_t rows = static_cast<std::size_t>(s.height);
      if (format == os::PixelFormat::bgra) {
        FUZZ_CHECK(s.stride >= s.width * 4);
        FUZZ_CHECK(s.data.size() >= static_cast<std::size_t>(s.stride) * rows);
      } else {
        FUZZ_CHECK(s.stride >= s.width && s.uvStride >= s.width);
        FUZZ_CHECK(s.uvOffset >= static_cast<std::size_t>(s.stride) * rows);
        FUZZ_CHECK(s.data.size() >= s.uvOffset + static_cast<std::size_t>(s.uvStride) * (rows / 2));
      }
      break;
    }
    case os::MediaSample::Kind::audio:
      FUZZ_CHECK(s.audioFrames >= 0);
      FUZZ_CHECK(s.data.size() ==
                 static_cast<std::size_t>(s.audioFrames) * os::kReaderAudioChannels * 2);
      break;
  }
}

// Reads a bounded number of units, each sample handed to `check`.
template <typename Check>
void readBounded(os::MediaReader& reader, Check check) {
  os::MediaSample sample;
  int empty = 0;
  for (int reads = 0; reads < kMaxReads;) {
    const os::ReadStatus status = reader.read(sample);
    if (status == os::ReadStatus::endOfStream) return;
    if (status == os::ReadStatus::noSample) {
      if (++empty > kMaxEmptyReads) return;
      continue;
    }
    empty = 0;
    ++reads;
    // A failed read drops its unit; reading goes on with the next.
    if (status == os::ReadStatus::sample) check(sample);
  }
}

void readSome(os::MediaReader& reader, int stream, os::PixelFormat format) {
  readBounded(reader, [&](const os::MediaSample& s) { checkSample(s, stream, format); });
}

// The picture at its own size, as live playback and a transcode shape it:
// decoded at the fit's decode size, turned, mirrored and padded into its frame.
void readOwnSize(os::MediaReader& reader, const os::MediaStreamInfo& s) {
  const os::PictureFit fit =
      os::fitPicture(s.width, s.height, s.pixelAspectNum, s.pixelAspectDen, s.rotation);
  if (s.width < 1 || s.height < 1 ||
      std::int64_t{fit.frameWidth} * fit.frameHeight > kOwnSizePixels)
    return;
  reader.deselectAll();
  os::VideoOutput output;
  output.width = fit.decodeWidth;
  output.height = fit.decodeHeight;
  output.decoderThreads = 1;
  if (os::failed(reader.selectVideo(s.index, output))) return;
  os::MediaSample turned;
  os::MediaSample padded;
  readBounded(reader, [&](const os::MediaSample& sample) {
    const os::MediaSample* frame =
        halvit::frameNv12(sample, fit, s.rotation, s.mirrored, turned, padded);
    FUZZ_CHECK(frame != nullptr);
    FUZZ_CHECK(frame->width == fit.frameWidth && frame->height == fit.frameHeight);
    FUZZ_CHECK(os::nv12Fits(frame->width, frame->height, frame->stride, frame->uvStride,
                            frame->uvOffset, frame->data.size()));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = mediaFile();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  const halvit::VideoFileProbe probe = halvit::probeVideoFile(path);
  FUZZ_CHECK(probe.ok || !probe.error.empty());
  FUZZ_CHECK(!probe.passthrough || probe.issues.empty());

  std::unique_ptr<os::MediaReader> reader;
  if (os::failed(halvit::openSourceReader(path, reader))) return 0;
  const auto& streams = reader->streams();
  for (std::size_t i = 0; i < streams.size(); ++i) FUZZ_CHECK(streams[i].index == static_cast<int>(i));

  for (const auto& s : streams) {
    for (bool annexB : {false, true}) {
      reader->deselectAll();
      if (os::succeeded(reader->selectCompressed(s.index, annexB)))
        readSome(*reader, s.index, os::PixelFormat::nv12);
    }
    reader->deselectAll();
    if (s.kind == os::MediaKind::video) {
      for (os::PixelFormat format : {os::PixelFormat::nv12, os::PixelFormat::bgra}) {
        reader->deselectAll();
        os::VideoOutput output;
        output.format = format;
        output.width = kOutWidth;
        output.height = kOutHeight;
        output.decoderThreads = 1;
        if (os::failed(reader->selectVideo(s.index, output))) break;
        readSome(*reader, s.index, format);
        // Back to the middle: the keyframe before it and the decoder flushed.
        if (os::succeeded(reader->seek(reader->startUs() / 2 + reader->durationUs() / 2)))
          readSome(*reader, s.index, format);
      }
      readOwnSize(*reader, s);
    } else if (s.kind == os::MediaKind::audio && os::succeeded(reader->selectAudio(s.index))) {
      readSome(*reader, s.index, os::PixelFormat::nv12);
    }
  }
  return 0;
}
