/*
 * Writes an MP4 front to back, media bytes first and index last. `open` puts down the first 48
 * bytes and sets `writeOffset_`, which `addSample` moves on by each sample's size, so the chunk
 * offsets it records are absolute file positions. `finish` goes back once to fill in the `mdat`
 * size, then has `buildMoov` turn the two `Track` tables into nested boxes through `BoxBuffer`.
 * The format setters just store what `buildMoov` reads later. Once `finish` has run, `file_` is
 * null and further samples are refused.
 */
#include "media/mp4_writer.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace halvit {

namespace {

// Both sizes must match what `open` writes: `ftyp` is 8 + 4 + 4 + 16 = 32 bytes and the `mdat`
// header 4 + 4 + 8 = 16. The first sample therefore lands at offset 48; another brand in `ftyp`
// without a change here would put every chunk offset out.
constexpr std::uint64_t kFtypSize = 32;
constexpr std::uint64_t kMdatHeaderSize = 16;
// The diagonal is 1.0 three times in two fixed-point forms: 0x10000 in 16.16 and, for the last
// entry, 0x40000000 in 2.30.
constexpr std::uint32_t kUnityMatrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};

// Big-endian box assembly in memory; a box's size is patched when it closes.
class BoxBuffer {
 public:
  std::vector<std::uint8_t> bytes;

  // Keeps only the low 8 bits, which lets the wider writers pass shifted values without masking:
  // `u16(0x1234)` sends 0x12, then 0x1234 cut to 0x34.
  void u8(std::uint32_t v) { bytes.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u24(std::uint32_t v) {
    u8(v >> 16);
    u16(v);
  }
  void u32(std::uint32_t v) {
    u16(v >> 16);
    u16(v);
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void zeros(std::size_t n) { bytes.insert(bytes.end(), n, 0); }
  void text(const char* s, std::size_t n) { bytes.insert(bytes.end(), s, s + n); }
  void append(const std::vector<std::uint8_t>& v) { bytes.insert(bytes.end(), v.begin(), v.end()); }
  void matrix() {
    for (std::uint32_t v : kUnityMatrix) u32(v);
  }

  // Returns an offset, not a pointer, because the vector may move as it grows. The four zero bytes
  // hold the size's place until `end` gets this offset back; `end` counts up to the current end of
  // the buffer, so a box is closed after its last child and before its next sibling.
  std::size_t begin(const char* type) {
    const std::size_t start = bytes.size();
    zeros(4);
    text(type, 4);
    return start;
  }
  std::size_t beginFull(const char* type, std::uint32_t version, std::uint32_t flags) {
    const std::size_t start = begin(type);
    u8(version);
    u24(flags);
    return start;
  }
  void end(std::size_t start) { patch32(start, static_cast<std::uint32_t>(bytes.size() - start)); }
  void patch32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }
  void patch64(std::size_t at, std::uint64_t v) {
    patch32(at, static_cast<std::uint32_t>(v >> 32));
    patch32(at + 4, static_cast<std::uint32_t>(v));
  }

  // An MPEG-4 descriptor header with its size in the 4-byte expandable form.
  void descriptor(std::uint32_t tag, std::uint32_t size) {
    // Seven size bits go in each byte, and a set top bit says another byte follows: 200 becomes 80
    // 80 81 48 in hex. The header takes 5 bytes whatever the size, which the sums for `esds` rely
    // on; sizes must stay below 2^28.
    u8(tag);
    u8(0x80 | ((size >> 21) & 0x7F));
    u8(0x80 | ((size >> 14) & 0x7F));
    u8(0x80 | ((size >> 7) & 0x7F));
    u8(size & 0x7F);
  }
};

// The last sample has no successor to measure its length against, so the caller gives it; zero or
// less becomes 1, which keeps zero deltas out of `stts` here too.
std::int64_t lastDurationOf(std::int64_t given) { return given < 2 ? 1 : given; }

}  // namespace

Mp4Writer::~Mp4Writer() {
  if (file_) std::fclose(file_);
}

bool Mp4Writer::open(const std::string& path, int& error) {
  error = 0;
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) {
    error = errno;
    return false;
  }
  BoxBuffer b;
  const std::size_t ftyp = b.begin("ftyp");
  b.text("isom", 4);
  b.u32(0x200);
  b.text("isomiso6av01mp41", 16);
  b.end(ftyp);
  b.u32(1);  // the 64-bit size follows
  b.text("mdat", 4);
  // Holds the place of the size at byte 40 of the file, which `finish` fills in.
  b.u64(0);
  // After a short write `file_` stays open, and the destructor closes it.
  if (std::fwrite(b.bytes.data(), 1, b.bytes.size(), file_) != b.bytes.size()) {
    error = errno;
    return false;
  }
  mdatStart_ = kFtypSize;
  writeOffset_ = kFtypSize + kMdatHeaderSize;
  return true;
}

void Mp4Writer::setVideoFormat(int width, int height, std::uint32_t timescale,
                               std::vector<std::uint8_t> av1Config) {
  width_ = width;
  height_ = height;
  video_.timescale = timescale;
  av1Config_ = std::move(av1Config);
}

void Mp4Writer::setAudioFormat(int sampleRate, int channels, int bitrate,
                               std::vector<std::uint8_t> audioSpecificConfig) {
  audioSampleRate_ = sampleRate;
  audioChannels_ = channels;
  audioBitrate_ = bitrate;
  audio_.timescale = static_cast<std::uint32_t>(sampleRate);
  audioSpecificConfig_ = std::move(audioSpecificConfig);
}

bool Mp4Writer::addVideoSample(const std::uint8_t* data, std::size_t size,
                               std::int64_t decodeTime, bool sync) {
  if (!addSample(video_, data, size, decodeTime)) return false;
  // `addSample` has already stored this sample's size, so the table's length is its 1-based
  // number: 1 for the first sample. A single sample that is not sync clears `allSync` for the
  // whole track.
  if (sync)
    video_.syncSamples.push_back(static_cast<std::uint32_t>(video_.sampleSizes.size()));
  else
    video_.allSync = false;
  return true;
}

bool Mp4Writer::addAudioSample(const std::uint8_t* data, std::size_t size,
                               std::int64_t decodeTime) {
  return addSample(audio_, data, size, decodeTime);
}

bool Mp4Writer::addSample(Track& track, const std::uint8_t* data, std::size_t size,
                          std::int64_t decodeTime) {
  // `stsz` holds sizes in 32 bits, so a larger sample could not be described.
  if (!file_ || size == 0 || size > 0xFFFFFFFFull) return false;
  // The tables change only after the whole sample is written, so a refused sample leaves no entry
  // and the tables keep equal lengths.
  if (std::fwrite(data, 1, size, file_) != size) return false;
  track.chunkOffsets.push_back(writeOffset_);
  track.sampleSizes.push_back(static_cast<std::uint32_t>(size));
  // Decode times strictly increase, so no table ever holds a zero delta.
  if (!track.decodeTimes.empty() && decodeTime <= track.decodeTimes.back())
    decodeTime = track.decodeTimes.back() + 1;
  // A raised time can raise the ones after it: 100, 100, 101 are stored as 100, 101, 102.
  track.decodeTimes.push_back(decodeTime);
  writeOffset_ += size;
  return true;
}

bool Mp4Writer::finish(std::int64_t videoLastDuration, std::int64_t audioLastDuration) {
  if (!file_) return false;
  bool ok = false;
  // `buildMoov` reads the first and last video decode times unchecked, so it must not run with an
  // empty video track.
  if (!video_.sampleSizes.empty()) {
    std::uint8_t size[8];
    // The box size includes its own 16-byte header: a single sample of 1000 bytes gives 1016.
    const std::uint64_t mdatSize = writeOffset_ - mdatStart_;
    for (int i = 0; i < 8; ++i) size[i] = static_cast<std::uint8_t>(mdatSize >> (56 - 8 * i));
    if (fseeko(file_, static_cast<off_t>(mdatStart_ + 8), SEEK_SET) == 0 &&
        std::fwrite(size, 1, sizeof size, file_) == sizeof size &&
        fseeko(file_, 0, SEEK_END) == 0) {
      // The seek back to the end comes first; after the size is patched the position is 48, and
      // `moov` would overwrite the first sample.
      const std::vector<std::uint8_t> moov = buildMoov(videoLastDuration, audioLastDuration);
      ok = std::fwrite(moov.data(), 1, moov.size(), file_) == moov.size();
    }
  }
  // Closing flushes buffered bytes, so a full disk may show only here. Clearing `file_` afterwards
  // keeps the destructor from closing it twice.
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  return ok && closed;
}

std::vector<std::uint8_t> Mp4Writer::buildMoov(std::int64_t videoLastDuration,
                                               std::int64_t audioLastDuration) const {
  BoxBuffer b;
  const std::size_t moov = b.begin("moov");
  const bool withAudio = !audio_.sampleSizes.empty();

  const std::size_t mvhd = b.beginFull("mvhd", 1, 0);
  b.u64(0);
  b.u64(0);
  // The movie's timescale: durations in `mvhd`, `tkhd` and the edit list are milliseconds, while
  // `mdhd` and `stts` use the track's own units.
  b.u32(1000);
  // The movie's length is known only once the tracks are built, so its position is kept for a
  // patch at the end.
  const std::size_t movieDurationAt = b.bytes.size();
  b.u64(0);
  b.u32(0x10000);
  b.u16(0x0100);
  b.zeros(10);
  b.matrix();
  b.zeros(24);
  // The next free track id: video is 1 and audio, when present, 2.
  b.u32(withAudio ? 3 : 2);
  b.end(mvhd);

  std::int64_t movieMs = 0;
  auto trak = [&](const Track& t, bool video, std::uint32_t trackId, std::int64_t lastGiven) {
    const std::int64_t last = lastDurationOf(lastGiven);
    // Measured from the first sample, not from 0: times -1024, 0, 1024 with a last duration of
    // 1024 give 3072.
    const std::int64_t duration = t.decodeTimes.back() + last - t.decodeTimes.front();
    const auto toMs = [&t](std::int64_t v) {
      // Rounds toward zero, and a timescale never set gives 0 instead of a division by zero.
      return t.timescale == 0 ? 0 : v * 1000 / static_cast<std::int64_t>(t.timescale);
    };
    // The media timeline starts at the first sample; where the track starts
    // elsewhere on the movie's, an edit list says so: a late track (video
    // behind its sound) waits in an empty edit, an early one (the AAC
    // encoder's priming) has its head cut. Without it players start every
    // track at 0 and the sound drifts off the picture.
    const std::int64_t first = t.decodeTimes.front();
    std::vector<std::pair<std::int64_t, std::int64_t>> edits;  // (ms, media time)
    if (first > 0) {
      // A media time of -1 marks the empty edit. A first time of 3000 at timescale 30000 waits 100
      // ms, then plays the media from its start.
      edits = {{toMs(first), -1}, {toMs(duration), 0}};
    } else if (first < 0) {
      // With a first time of -1024 at 48000 and a duration of 3072, playback starts at media time
      // 1024 and lasts 2048 units, stored as 42 ms. The clamp covers a track that ends before time
      // 0.
      edits = {{toMs(std::max<std::int64_t>(0, duration + first)), -first}};
    }
    // The track's length on the movie's timeline is the sum of its edits, waiting time included;
    // the longest track sets the movie's.
    std::int64_t ms = edits.empty() ? toMs(duration) : 0;
    for (const auto& e : edits) ms += e.first;
    movieMs = std::max(movieMs, ms);

    const std::size_t trakAt = b.begin("trak");
    const std::size_t tkhd = b.beginFull("tkhd", 1, 3);
    b.u64(0);
    b.u64(0);
    b.u32(trackId);
    b.u32(0);
    b.u64(static_cast<std::uint64_t>(ms));
    b.zeros(8);
    b.u16(0);
    b.u16(0);
    b.u16(video ? 0 : 0x0100);
    b.u16(0);
    b.matrix();
    b.u32(video ? static_cast<std::uint32_t>(width_) << 16 : 0);
    b.u32(video ? static_cast<std::uint32_t>(height_) << 16 : 0);
    b.end(tkhd);

    if (!edits.empty()) {
      const std::size_t edts = b.begin("edts");
      const std::size_t elst = b.beginFull("elst", 1, 0);
      b.u32(static_cast<std::uint32_t>(edits.size()));
      for (const auto& [segmentMs, mediaTime] : edits) {
        b.u64(static_cast<std::uint64_t>(segmentMs));
        b.u64(static_cast<std::uint64_t>(mediaTime));
        b.u16(1);
        b.u16(0);
      }
      b.end(elst);
      b.end(edts);
    }

    const std::size_t mdia = b.begin("mdia");
    const std::size_t mdhd = b.beginFull("mdhd", 1, 0);
    b.u64(0);
    b.u64(0);
    b.u32(t.timescale);
    b.u64(static_cast<std::uint64_t>(duration));
    b.u16(0x55C4);  // "und"
    b.u16(0);
    b.end(mdhd);
    const std::size_t hdlr = b.beginFull("hdlr", 0, 0);
    b.u32(0);
    b.text(video ? "vide" : "soun", 4);
    b.zeros(12);
    // 13 bytes are the 12 letters and the closing NUL that the name needs.
    if (video)
      b.text("VideoHandler", 13);
    else
      b.text("SoundHandler", 13);
    b.end(hdlr);

    const std::size_t minf = b.begin("minf");
    if (video) {
      const std::size_t vmhd = b.beginFull("vmhd", 0, 1);
      b.zeros(8);
      b.end(vmhd);
    } else {
      const std::size_t smhd = b.beginFull("smhd", 0, 0);
      b.zeros(4);
      b.end(smhd);
    }
    const std::size_t dinf = b.begin("dinf");
    const std::size_t dref = b.beginFull("dref", 0, 0);
    b.u32(1);
    // Flag 1 says the media is in this same file, so no location follows.
    const std::size_t url = b.beginFull("url ", 0, 1);
    b.end(url);
    b.end(dref);
    b.end(dinf);

    const std::size_t stbl = b.begin("stbl");
    const std::size_t stsd = b.beginFull("stsd", 0, 0);
    b.u32(1);
    if (video) {
      const std::size_t av01 = b.begin("av01");
      b.zeros(6);
      b.u16(1);
      b.zeros(16);
      b.u16(static_cast<std::uint32_t>(width_));
      b.u16(static_cast<std::uint32_t>(height_));
      b.u32(0x480000);
      b.u32(0x480000);
      b.u32(0);
      b.u16(1);
      // The compressor name is a fixed 32-byte field: a length byte, 10 letters and 21 zeros.
      // Another name must keep that sum.
      b.u8(10);
      b.text("AV1 Coding", 10);
      b.zeros(21);
      b.u16(0x0018);
      b.u16(0xFFFF);
      const std::size_t av1C = b.begin("av1C");
      b.append(av1Config_);
      b.end(av1C);
      b.end(av01);
    } else {
      const std::size_t mp4a = b.begin("mp4a");
      b.zeros(6);
      b.u16(1);
      b.zeros(8);
      b.u16(static_cast<std::uint32_t>(audioChannels_));
      b.u16(16);
      b.u16(0);
      b.u16(0);
      b.u32((static_cast<std::uint32_t>(audioSampleRate_) & 0xFFFF) << 16);
      const std::size_t esds = b.beginFull("esds", 0, 0);
      const auto asc = static_cast<std::uint32_t>(audioSpecificConfig_.size());
      // Descriptors nest, so sizes are summed from the inside out, 5 bytes for each inner header.
      // A 2-byte config gives 7, then 13 + 7 = 20, and 3 + 5 + 20 + 6 = 34 for the outermost.
      const std::uint32_t decoderSpecific = 5 + asc;
      const std::uint32_t decoderConfig = 13 + decoderSpecific;
      const std::uint32_t slConfig = 5 + 1;
      b.descriptor(3, 3 + 5 + decoderConfig + slConfig);
      b.u16(trackId);
      b.u8(0);
      b.descriptor(4, decoderConfig);
      b.u8(0x40);  // MPEG-4 audio
      b.u8(0x15);  // audio stream, reserved bit set
      std::uint32_t largest = 0;
      for (std::uint32_t s : t.sampleSizes) largest = std::max(largest, s);
      b.u24(largest);
      b.u32(static_cast<std::uint32_t>(audioBitrate_));
      b.u32(static_cast<std::uint32_t>(audioBitrate_));
      b.descriptor(5, asc);
      b.append(audioSpecificConfig_);
      b.descriptor(6, 1);
      b.u8(2);
      b.end(esds);
      b.end(mp4a);
    }
    b.end(stsd);

    // Run-length coding of the deltas: times 0, 1000, 2000, 3500 with a last duration of 1000 give
    // (2, 1000), (1, 1500), (1, 1000).
    const std::size_t stts = b.beginFull("stts", 0, 0);
    const std::size_t sttsCountAt = b.bytes.size();
    b.u32(0);
    std::uint32_t entries = 0;
    std::uint32_t run = 0;
    std::int64_t runDelta = 0;
    const std::size_t n = t.decodeTimes.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t delta = i + 1 < n ? t.decodeTimes[i + 1] - t.decodeTimes[i] : last;
      if (run > 0 && delta != runDelta) {
        b.u32(run);
        b.u32(static_cast<std::uint32_t>(runDelta));
        ++entries;
        run = 0;
      }
      runDelta = delta;
      ++run;
    }
    // The loop writes a run only when the delta changes, so the last one is still pending here;
    // hence `entries + 1` in the count.
    b.u32(run);
    b.u32(static_cast<std::uint32_t>(runDelta));
    b.patch32(sttsCountAt, entries + 1);
    b.end(stts);

    // Leaving `stss` out tells players that every sample is a sync sample.
    if (video && !t.allSync) {
      const std::size_t stss = b.beginFull("stss", 0, 0);
      b.u32(static_cast<std::uint32_t>(t.syncSamples.size()));
      for (std::uint32_t s : t.syncSamples) b.u32(s);
      b.end(stss);
    }
    const std::size_t stsc = b.beginFull("stsc", 0, 0);
    // One entry covers the whole track: from chunk 1 on, one sample per chunk, using sample
    // description 1.
    b.u32(1);
    b.u32(1);
    b.u32(1);
    b.u32(1);
    b.end(stsc);
    const std::size_t stsz = b.beginFull("stsz", 0, 0);
    // A common size of 0 means that a size for each sample follows.
    b.u32(0);
    b.u32(static_cast<std::uint32_t>(n));
    for (std::uint32_t s : t.sampleSizes) b.u32(s);
    b.end(stsz);
    const std::size_t co64 = b.beginFull("co64", 0, 0);
    b.u32(static_cast<std::uint32_t>(n));
    for (std::uint64_t o : t.chunkOffsets) b.u64(o);
    b.end(co64);

    b.end(stbl);
    b.end(minf);
    b.end(mdia);
    b.end(trakAt);
  };

  trak(video_, true, 1, videoLastDuration);
  if (withAudio) trak(audio_, false, 2, audioLastDuration);
  b.patch64(movieDurationAt, static_cast<std::uint64_t>(movieMs));
  b.end(moov);
  return b.bytes;
}

}  // namespace halvit
