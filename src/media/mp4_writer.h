#pragma once
// Our own MP4 writer for AV1 transcodes: one AV1 video track (`av01` with its
// `av1C` record) and optionally one AAC audio track (`mp4a`/`esds`), written
// in one pass. Sample bytes go straight into a single `mdat` box as they come
// (every sample is its own chunk); the sample tables stay in memory and the
// `moov` box follows the media data when the file is finished.
//
// Threads: one owner thread; no locking.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace halvit {

class Mp4Writer {
 public:
  Mp4Writer() = default;
  // Closes a still-open file without writing `moov`; never deletes it.
  ~Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  // Creates or truncates `path` and writes `ftyp` and the `mdat` header.
  // False with `error` = errno when the file cannot be created or the
  // header write is short.
  bool open(const std::string& path, int& error);
  // Once, before the first video sample; `av1Config` is the `av1C` body.
  void setVideoFormat(int width, int height, std::uint32_t timescale,
                      std::vector<std::uint8_t> av1Config);
  // Once, before the first audio sample; the track's timescale is the rate.
  void setAudioFormat(int sampleRate, int channels, int bitrate,
                      std::vector<std::uint8_t> audioSpecificConfig);
  bool addVideoSample(const std::uint8_t* data, std::size_t size, std::int64_t decodeTime,
                      bool sync);
  bool addAudioSample(const std::uint8_t* data, std::size_t size, std::int64_t decodeTime);
  // Patches the `mdat` size, appends `moov` and closes the file (always).
  // The durations are those of each track's last sample, in its timescale.
  // False without video samples or when a seek, write or the close failed.
  bool finish(std::int64_t videoLastDuration, std::int64_t audioLastDuration);

 private:
  struct Track {
    std::uint32_t timescale = 0;
    std::vector<std::int64_t> decodeTimes;
    std::vector<std::uint32_t> sampleSizes;
    std::vector<std::uint64_t> chunkOffsets;
    std::vector<std::uint32_t> syncSamples;  // 1-based
    bool allSync = true;
  };

  bool addSample(Track& track, const std::uint8_t* data, std::size_t size,
                 std::int64_t decodeTime);
  std::vector<std::uint8_t> buildMoov(std::int64_t videoLastDuration,
                                      std::int64_t audioLastDuration) const;

  std::FILE* file_ = nullptr;
  std::uint64_t mdatStart_ = 0;
  std::uint64_t writeOffset_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> av1Config_;
  int audioSampleRate_ = 0;
  int audioChannels_ = 0;
  int audioBitrate_ = 0;
  std::vector<std::uint8_t> audioSpecificConfig_;
  Track video_;
  Track audio_;
};

}  // namespace halvit
