// Our MP4 writer's files read back box by box: the header bytes, the sample
// tables against where the bytes really are, the track layout with and
// without audio, decode-time repair, and the unfinished cases.
#include "media/mp4_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvit {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Each byte is widened before its shift because a plain uint8_t promotes to signed int, where a
// top byte of 0x80 or more would not fit after a shift by 24. There is no bounds check, so the
// caller must know that at + 3 lies inside b. Bytes 0, 0, 0, 32 give 32.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
std::uint64_t be64(const Bytes& b, std::size_t at) {
  return static_cast<std::uint64_t>(be32(b, at)) << 32 | be32(b, at + 4);
}

// Offsets count from the start of the vector handed to find(), so a Box found in a copied trak
// must be used with that copy and not with the whole file. end is one past the last byte.
struct Box {
  std::size_t start = 0;  // of the size field
  std::size_t body = 0;   // after size and type (and the 64-bit size)
  std::size_t end = 0;
};

// Full boxes whose children start after version, flags and an entry count.
std::size_t childOffset(const std::string& type) {
  // Four bytes of version and flags plus a four-byte entry count make 8. The two sample entries
  // below have fixed fields before their child boxes instead: 8 common bytes plus 70 for video, or
  // plus 20 for audio.
  if (type == "stsd" || type == "dref") return 8;
  if (type == "av01") return 78;
  if (type == "mp4a") return 28;
  return 0;
}

// The boxes along `path` ("moov/trak/mdia"); the `index`-th match of the last.
std::optional<Box> find(const Bytes& file, const std::string& path, int index = 0) {
  // The window [from, to) starts as the whole file and shrinks to the children of each box
  // matched. Components before the last always take their first match, so "moov/trak/mdia" can
  // only reach the first track; tests that need the second one copy its trak out and search the
  // copy.
  std::size_t from = 0;
  std::size_t to = file.size();
  std::string rest = path;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string type = rest.substr(0, slash);
    const bool last = slash == std::string::npos;
    std::optional<Box> hit;
    int seen = 0;
    for (std::size_t at = from; at + 8 <= to;) {
      std::uint64_t size = be32(file, at);
      std::size_t body = at + 8;
      // A 32-bit size of 1 says the real size is a 64-bit number after the type, which moves the
      // body from 8 to 16 bytes in. The writer's mdat has this form, so the walk depends on it to
      // step over the media data and reach moov.
      if (size == 1) {
        size = be64(file, at + 8);
        body = at + 16;
      }
      // A size below 8 could not cover its own header, and a size of 0 would keep the loop on the
      // same box forever. A box reaching past its parent also ends the search, so malformed and
      // absent boxes both come back as nullopt.
      if (size < 8 || at + size > to) return std::nullopt;
      // seen only advances when the type matches on the last component, because both conditions
      // short-circuit. With index 1, the first trak sets seen to 1 and is passed over, and the
      // second is taken.
      if (std::string(file.begin() + at + 4, file.begin() + at + 8) == type &&
          (!last || seen++ == index)) {
        hit = Box{at, body, at + size};
        break;
      }
      at += size;
    }
    if (!hit || last) return hit;
    from = hit->body + childOffset(type);
    to = hit->end;
    rest = rest.substr(slash + 1);
  }
}

Bytes readAll(const std::string& path) {
  // A file that cannot be opened reads as an empty vector, so the failure only shows in the checks
  // that follow.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// (count, delta) pairs of an stts box.
std::vector<std::pair<std::uint32_t, std::uint32_t>> sttsEntries(const Bytes& f, const Box& b) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  // The count follows version and flags, and the pairs start at body + 8 with 8 bytes each.
  const std::uint32_t n = be32(f, b.body + 4);
  for (std::uint32_t i = 0; i < n; ++i)
    out.emplace_back(be32(f, b.body + 8 + 8 * i), be32(f, b.body + 12 + 8 * i));
  return out;
}

// Used as opaque bytes: the tests hand it to setVideoFormat and expect the same bytes back as the
// body of av1C.
const Bytes kAv1Config = {0x81, 0x08, 0x0C, 0x00, 0x0A, 0x0B, 0x00, 0x00, 0x00};

class Mp4WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test name keeps
    // tests within one process apart.
    path_ = (fs::temp_directory_path() / ("halvit-mp4-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                          ".mp4"))
                .string();
  }
  void TearDown() override { fs::remove(path_); }
  // A writer on the test's file, its video track 64x64 on the 90 kHz clock.
  void openSmallVideo(Mp4Writer& w) {
    int error = 0;
    // A failed ASSERT only returns from this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(w.open(path_, error));
    w.setVideoFormat(64, 64, 90000, kAv1Config);
  }
  std::string path_;
};

const Bytes kAsc = {0x11, 0x90};  // AAC LC, 48 kHz, stereo

TEST_F(Mp4WriterTest, VideoAndAudioTablesPointAtTheirBytes) {
  Mp4Writer w;
  // Starts nonzero so that the check for 0 proves open() stores a result on success too.
  int error = -1;
  ASSERT_TRUE(w.open(path_, error));
  EXPECT_EQ(error, 0);
  w.setVideoFormat(640, 360, 90000, kAv1Config);
  // Sizes and fill bytes all differ, so an offset or size that belongs to another sample cannot
  // pass the comparison below.
  const std::vector<Bytes> video = {Bytes(100, 0xA1), Bytes(40, 0xA2), Bytes(50, 0xA3),
                                    Bytes(60, 0xA4)};
  const bool sync[] = {true, false, true, false};
  for (std::size_t i = 0; i < video.size(); ++i)
    ASSERT_TRUE(w.addVideoSample(video[i].data(), video[i].size(), static_cast<std::int64_t>(i) * 3000,
                                 sync[i]));
  w.setAudioFormat(48000, 2, 192000, kAsc);
  const Bytes aac1(30, 0xB1), aac2(70, 0xB2);
  ASSERT_TRUE(w.addAudioSample(aac1.data(), aac1.size(), 0));
  ASSERT_TRUE(w.addAudioSample(aac2.data(), aac2.size(), 1024));
  // The last sample of a track has no successor to measure against, so its duration is passed in:
  // 3000 video ticks and 1024 audio ticks.
  ASSERT_TRUE(w.finish(3000, 1024));

  const Bytes f = readAll(path_);
  const Bytes header = {0, 0, 0, 32, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                        'i', 's', 'o', 'm', 'i', 's', 'o', '6', 'a', 'v', '0', '1', 'm', 'p', '4', '1',
                        0, 0, 0, 1, 'm', 'd', 'a', 't'};
  // Guards the fixed-position reads below, which cover the first 48 bytes: a 32-byte ftyp and a
  // 16-byte mdat header.
  ASSERT_GT(f.size(), 48u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 40), header);
  const auto moov = find(f, "moov");
  ASSERT_TRUE(moov);
  EXPECT_EQ(moov->end, f.size());
  // The mdat size is whatever ftyp and moov leave over. Here that is 16 header bytes, 250 of video
  // and 100 of audio, so 366.
  EXPECT_EQ(be64(f, 40), f.size() - 32 - (moov->end - moov->start));

  const auto mvhd = find(f, "moov/mvhd");
  ASSERT_TRUE(mvhd);
  EXPECT_EQ(be32(f, mvhd->body + 20), 1000u);                 // timescale
  // The movie lasts as long as its longer track: four video samples of 3000 ticks are 133.3 ms,
  // cut to 133, while two audio frames are under 43 ms.
  EXPECT_EQ(be64(f, mvhd->body + 24), 133u);                  // 12000 / 90000 s
  EXPECT_EQ(be32(f, mvhd->end - 4), 3u);                      // next_track_ID

  // Each table's offsets and sizes find the very bytes that were added.
  struct Track {
    int index;
    std::vector<Bytes> samples;
  };
  const Track tracks[] = {{0, video}, {1, {aac1, aac2}}};
  for (const Track& t : tracks) {
    SCOPED_TRACE(t.index);
    const auto box = find(f, "moov/trak", t.index);
    ASSERT_TRUE(box);
    // The copy lets the same "trak/..." path work for either track. The co64 values inside it are
    // still positions in the whole file, so the samples are read from f.
    const Bytes trak(f.begin() + box->start, f.begin() + box->end);
    const auto sizes = find(trak, "trak/mdia/minf/stbl/stsz");
    const auto offsets = find(trak, "trak/mdia/minf/stbl/co64");
    ASSERT_TRUE(sizes && offsets);
    ASSERT_EQ(be32(trak, sizes->body + 8), t.samples.size());
    // As many chunk offsets as samples means each sample is its own chunk, so offset i can be
    // paired directly with size i.
    ASSERT_EQ(be32(trak, offsets->body + 4), t.samples.size());
    for (std::size_t i = 0; i < t.samples.size(); ++i) {
      const std::uint32_t size = be32(trak, sizes->body + 12 + 4 * i);
      const std::uint64_t at = be64(trak, offsets->body + 8 + 8 * i);
      ASSERT_EQ(size, t.samples[i].size());
      ASSERT_LE(at + size, f.size());
      EXPECT_EQ(Bytes(f.begin() + at, f.begin() + at + size), t.samples[i]);
    }
  }

  const auto av1C = find(f, "moov/trak/mdia/minf/stbl/stsd/av01/av1C");
  ASSERT_TRUE(av1C);
  EXPECT_EQ(Bytes(f.begin() + av1C->body, f.begin() + av1C->end), kAv1Config);
  const auto av01 = find(f, "moov/trak/mdia/minf/stbl/stsd/av01");
  EXPECT_EQ(be32(f, av01->body + 24), 640u << 16 | 360u);  // width, height
  // Byte 42 of the entry is the length of the compressor name, so the text begins at 43.
  EXPECT_EQ(std::string(f.begin() + av01->body + 43, f.begin() + av01->body + 53), "AV1 Coding");

  const auto stss = find(f, "moov/trak/mdia/minf/stbl/stss");
  ASSERT_TRUE(stss);
  // Sync samples are numbered from 1, so the flags true, false, true, false give entries 1 and 3.
  EXPECT_EQ(be32(f, stss->body + 4), 2u);
  EXPECT_EQ(be32(f, stss->body + 8), 1u);
  EXPECT_EQ(be32(f, stss->body + 12), 3u);
  const auto videoStts = find(f, "moov/trak/mdia/minf/stbl/stts");
  EXPECT_EQ(sttsEntries(f, *videoStts), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4, 3000}}));

  const auto audioTrak = find(f, "moov/trak", 1);
  ASSERT_TRUE(audioTrak);
  const Bytes a(f.begin() + audioTrak->start, f.begin() + audioTrak->end);
  EXPECT_TRUE(find(a, "trak/mdia/minf/smhd"));
  // A track without stss counts every sample as a sync sample, which is what audio needs.
  EXPECT_FALSE(find(a, "trak/mdia/minf/stbl/stss"));
  const auto mp4a = find(a, "trak/mdia/minf/stbl/stsd/mp4a");
  ASSERT_TRUE(mp4a);
  // The 16-bit channel count shares this word with the sample size, hence the shift.
  EXPECT_EQ(be32(a, mp4a->body + 16) >> 16, 2u);                  // channelcount
  EXPECT_EQ(be32(a, mp4a->body + 24), 0xBB800000u);               // 48000 in 16.16
  const auto esds = find(a, "trak/mdia/minf/stbl/stsd/mp4a/esds");
  ASSERT_TRUE(esds);
  const Bytes es(a.begin() + esds->body + 4, a.begin() + esds->end);
  // ES_Descriptor: tag, 4-byte size, ES_ID 2, flags; then the decoder config.
  EXPECT_EQ(es[0], 3);
  EXPECT_EQ(Bytes(es.begin() + 1, es.begin() + 4), (Bytes{0x80, 0x80, 0x80}));
  // The size field is always four bytes, the first three being 0x80 continuation bytes, so the
  // last one holds the whole length. Tag and size field, 5 bytes, are not counted in it.
  EXPECT_EQ(es[4], es.size() - 5);
  EXPECT_EQ(es[5] << 8 | es[6], 2);
  EXPECT_EQ(es[8], 4);
  EXPECT_EQ(es[13], 0x40);
  EXPECT_EQ(es[14], 0x15);
  EXPECT_EQ(es[15] << 16 | es[16] << 8 | es[17], 70);  // largest audio sample
  EXPECT_EQ(be32(es, 18), 192000u);
  EXPECT_EQ(be32(es, 22), 192000u);
  EXPECT_EQ(es[26], 5);
  EXPECT_EQ(Bytes(es.begin() + 31, es.begin() + 33), kAsc);
  EXPECT_EQ(Bytes(es.end() - 6, es.end()), (Bytes{6, 0x80, 0x80, 0x80, 1, 2}));
}

TEST_F(Mp4WriterTest, AllSyncVideoAloneHasOneTrackAndNoSyncTable) {
  Mp4Writer w;
  int error = 0;
  ASSERT_TRUE(w.open(path_, error));
  w.setVideoFormat(64, 64, 90000, kAv1Config);
  const Bytes s(10, 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.addVideoSample(s.data(), s.size(), i * 3000, true));
  // An audio duration is passed although no audio was added; it must not bring a second track into
  // being.
  ASSERT_TRUE(w.finish(3000, 1024));
  const Bytes f = readAll(path_);
  const auto mvhd = find(f, "moov/mvhd");
  ASSERT_TRUE(mvhd);
  EXPECT_EQ(be32(f, mvhd->end - 4), 2u);
  EXPECT_TRUE(find(f, "moov/trak", 0));
  EXPECT_FALSE(find(f, "moov/trak", 1));
  EXPECT_FALSE(find(f, "moov/trak/mdia/minf/stbl/stss"));
  EXPECT_FALSE(find(f, "moov/trak/mdia/minf/smhd"));
  EXPECT_TRUE(find(f, "moov/trak/mdia/minf/vmhd"));
}

TEST_F(Mp4WriterTest, DecodeTimesBecomeStrictlyIncreasingDeltas) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> times;
    std::int64_t lastDuration;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;
    std::uint64_t mdhdDuration;
  };
  // A time not after its predecessor becomes the predecessor plus 1. In "repeated time" the
  // samples land on 0, 3000, 3001 and 6000, giving deltas 3000, 1 and 2999, so later samples keep
  // their own times. In "going back" 3000 becomes 6001. A last duration below 1 counts as 1, and
  // the track duration is the sum of the deltas, so a start at 100 adds nothing.
  const Case cases[] = {
      {"constant spacing", {0, 3000, 6000, 9000}, 3000, {{4, 3000}}, 12000},
      {"repeated time", {0, 3000, 3000, 6000}, 3000, {{1, 3000}, {1, 1}, {1, 2999}, {1, 3000}}, 9000},
      {"going back", {6000, 3000}, 3000, {{1, 1}, {1, 3000}}, 3001},
      {"last duration zero", {0, 3000}, 0, {{1, 3000}, {1, 1}}, 3001},
      {"last duration one", {0, 3000}, 1, {{1, 3000}, {1, 1}}, 3001},
      {"last duration negative", {100, 3100}, -5, {{1, 3000}, {1, 1}}, 3001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mp4Writer w;
    ASSERT_NO_FATAL_FAILURE(openSmallVideo(w));
    const Bytes s(8, 7);
    for (std::int64_t t : c.times) ASSERT_TRUE(w.addVideoSample(s.data(), s.size(), t, true));
    ASSERT_TRUE(w.finish(c.lastDuration, 1024));
    const Bytes f = readAll(path_);
    const auto stts = find(f, "moov/trak/mdia/minf/stbl/stts");
    ASSERT_TRUE(stts);
    EXPECT_EQ(sttsEntries(f, *stts), c.stts);
    const auto mdhd = find(f, "moov/trak/mdia/mdhd");
    ASSERT_TRUE(mdhd);
    EXPECT_EQ(be64(f, mdhd->body + 24), c.mdhdDuration);
  }
}

// Each track's (segment duration in ms, media time) edits.
std::vector<std::pair<std::uint64_t, std::int64_t>> editsOf(const Bytes& f, int track) {
  std::vector<std::pair<std::uint64_t, std::int64_t>> out;
  const auto trak = find(f, "moov/trak", track);
  if (!trak) return out;
  const Bytes t(f.begin() + trak->start, f.begin() + trak->end);
  const auto elst = find(t, "trak/edts/elst");
  if (!elst) return out;
  EXPECT_EQ(t[elst->body], 1) << "64-bit entries";
  const std::uint32_t n = be32(t, elst->body + 4);
  for (std::uint32_t i = 0; i < n; ++i) {
    // A version 1 entry takes 20 bytes: a 64-bit duration, a 64-bit media time and a 32-bit rate.
    const std::size_t at = elst->body + 8 + 20 * i;
    out.emplace_back(be64(t, at), static_cast<std::int64_t>(be64(t, at + 8)));
    EXPECT_EQ(be32(t, at + 16), 0x10000u) << "rate 1";
  }
  return out;
}

// A track that starts after time 0 (video half a second behind its sound)
// waits in an empty edit; one that starts before it (the AAC encoder's
// priming) has its first samples cut by the edit's media time.
TEST_F(Mp4WriterTest, TrackStartsBecomeEditLists) {
  using Edits = std::vector<std::pair<std::uint64_t, std::int64_t>>;
  struct Case {
    const char* name;
    std::int64_t videoStart;  // 90 kHz
    std::int64_t audioStart;  // 48 kHz
    // An empty list means no edit list is expected. A start at 45000 of 90000 gives {500, -1},
    // where media time -1 marks the empty edit, then the full 100 ms from 0. Audio from -1024
    // skips 1024 of its 10240 ticks, and the remaining 9216 at 48 kHz are 192 ms.
    Edits video;
    Edits audio;
    // The end of the later track with its wait included: 500 + 100 = 600 for late video, 500 + 213
    // = 713 for late audio.
    std::uint64_t movieMs;
  };
  // Video: 3 samples 3000 apart (100 ms); audio: 10 of 1024 (213 ms).
  const Case cases[] = {
      {"both at 0", 0, 0, {}, {}, 213},
      {"video late, audio primed", 45000, -1024, {{500, -1}, {100, 0}}, {{192, 1024}}, 600},
      {"audio late", 0, 24000, {}, {{500, -1}, {213, 0}}, 713},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mp4Writer w;
    ASSERT_NO_FATAL_FAILURE(openSmallVideo(w));
    const Bytes s(8, 7);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(w.addVideoSample(s.data(), s.size(), c.videoStart + i * 3000, i == 0));
    w.setAudioFormat(48000, 2, 128000, kAsc);
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(w.addAudioSample(s.data(), s.size(), c.audioStart + i * 1024));
    ASSERT_TRUE(w.finish(3000, 1024));
    const Bytes f = readAll(path_);
    EXPECT_EQ(editsOf(f, 0), c.video);
    EXPECT_EQ(editsOf(f, 1), c.audio);
    const auto mvhd = find(f, "moov/mvhd");
    ASSERT_TRUE(mvhd);
    EXPECT_EQ(be64(f, mvhd->body + 4 + 20), c.movieMs);
  }
}

TEST_F(Mp4WriterTest, UnfinishableFiles) {
  // No video: nothing after the media data, and false.
  {
    Mp4Writer w;
    int error = 0;
    ASSERT_TRUE(w.open(path_, error));
    const Bytes a(25, 3);
    w.setAudioFormat(48000, 2, 128000, kAsc);
    ASSERT_TRUE(w.addAudioSample(a.data(), a.size(), 0));
    EXPECT_FALSE(w.addVideoSample(a.data(), 0, 0, true));  // empty samples are refused
    EXPECT_FALSE(w.finish(3000, 1024));
    // The 48 header bytes and the audio sample remain; the refused empty video sample and the
    // failed finish() add nothing.
    EXPECT_EQ(fs::file_size(path_), 48u + 25u);
    EXPECT_FALSE(w.finish(3000, 1024));  // closed now
  }
  // A writer whose file never opened refuses everything.
  {
    Mp4Writer w;
    int error = 0;
    // The parent directory does not exist and open() is expected to report that, not to create it.
    EXPECT_FALSE(w.open(path_ + ".missing/x.mp4", error));
    EXPECT_EQ(error, ENOENT);
    const Bytes s(4, 1);
    EXPECT_FALSE(w.addVideoSample(s.data(), s.size(), 0, true));
    EXPECT_FALSE(w.finish(3000, 1024));
  }
  // Destroyed unfinished: the file stays, without moov.
  {
    Mp4Writer w;
    int error = 0;
    ASSERT_TRUE(w.open(path_, error));
    const Bytes s(12, 1);
    ASSERT_TRUE(w.addVideoSample(s.data(), s.size(), 0, true));
  }
  // The writer's scope has ended, so its destructor has run before the size is read. The first
  // block left 73 bytes at this same path, so 60 also shows that open() starts the file afresh.
  EXPECT_EQ(fs::file_size(path_), 48u + 12u);
}

}  // namespace
}  // namespace halvit
