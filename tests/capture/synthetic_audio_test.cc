// The synthetic audio programmes: the built-in counting voice, the looping
// source over a shared buffer, the WAV reader and the programme keys.
#include "capture/synthetic_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace halvit {
namespace {

// A RIFF/WAVE image from chunks given as (identifier, body) pairs.
struct Chunk {
  std::string id;
  std::vector<std::uint8_t> body;
  // When false, the next chunk starts one byte earlier than a reader that skips padding expects.
  bool pad = true;  // the pad byte after an odd-sized body
};

// Writes the lowest byte first, as RIFF requires, whatever the host's byte order: 0x12345678
// becomes 78 56 34 12.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Builds a format chunk body. The fields fill 16 bytes and `size` then cuts or zero-extends them:
// 14 drops the bits field, 18 adds two zero bytes.
std::vector<std::uint8_t> format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                                 std::uint16_t bits, std::size_t size = 16) {
  std::vector<std::uint8_t> body;
  put16(body, tag);
  put16(body, channels);
  put32(body, rate);
  // Bytes per second, then bytes per frame: 48000 Hz stereo at 16 bits gives 192000 and 4. The
  // product is unsigned, so the row with rate 0x80000000 wraps to 0 here without undefined
  // behaviour.
  put32(body, rate * channels * bits / 8);
  put16(body, static_cast<std::uint16_t>(channels * bits / 8));
  put16(body, bits);
  body.resize(size);
  return body;
}

std::vector<std::uint8_t> samples(std::initializer_list<std::int16_t> values) {
  std::vector<std::uint8_t> body;
  // The cast keeps the two's complement bits, so -2 is stored as FE FF.
  for (std::int16_t v : values) put16(body, static_cast<std::uint16_t>(v));
  return body;
}

// The RIFF size in bytes 4 to 7 stays zero, and images built this way are still expected to parse,
// so these tests also hold the reader to ignoring that field.
std::vector<std::uint8_t> wav(const std::vector<Chunk>& chunks) {
  std::vector<std::uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const Chunk& chunk : chunks) {
    out.insert(out.end(), chunk.id.begin(), chunk.id.end());
    // The stored size leaves out the pad byte: a body of three bytes records 3 but takes up four.
    put32(out, static_cast<std::uint32_t>(chunk.body.size()));
    out.insert(out.end(), chunk.body.begin(), chunk.body.end());
    if (chunk.body.size() % 2 && chunk.pad) out.push_back(0);
  }
  return out;
}

TEST(SyntheticAudio, ParsesSixteenBitPcmWav) {
  const std::vector<std::uint8_t> list = {'x', 'y', 'z'};  // odd, padded
  struct Case {
    const char* name;
    std::vector<std::uint8_t> image;
    bool ok;
    int rate, channels;
    std::vector<std::int16_t> samples;
  };
  // In the stereo row three samples make one whole frame of two, so the third is dropped. In the
  // row without a pad byte, skipping the absent byte swallows the "f" of "fmt ", and the next four
  // size bytes then read as 0x01000000, far past the end of the image.
  const std::vector<Case> cases = {
      {"mono",
       wav({{"fmt ", format(1, 1, 16000, 16)}, {"data", samples({1, -2, 3})}}),
       true,
       16000,
       1,
       {1, -2, 3}},
      {"stereo cut to whole frames",
       wav({{"fmt ", format(1, 2, 48000, 16)}, {"data", samples({1, 2, 3})}}),
       true,
       48000,
       2,
       {1, 2}},
      {"chunks before and between are skipped",
       wav({{"LIST", list},
            {"fmt ", format(1, 1, 8000, 16)},
            {"junk", list},
            {"data", samples({7})}}),
       true,
       8000,
       1,
       {7}},
      {"data before the format, then after it",
       wav({{"data", samples({9})}, {"fmt ", format(1, 1, 8000, 16)}, {"data", samples({5})}}),
       true,
       8000,
       1,
       {5}},
      {"a short format chunk is skipped, a later one holds",
       wav({{"fmt ", format(1, 1, 8000, 16, 14)},
            {"fmt ", format(1, 1, 22050, 16)},
            {"data", samples({4})}}),
       true,
       22050,
       1,
       {4}},
      {"extended format chunk",
       wav({{"fmt ", format(1, 1, 8000, 16, 18)}, {"data", samples({3})}}),
       true,
       8000,
       1,
       {3}},
      {"8-bit samples",
       wav({{"fmt ", format(1, 1, 8000, 8)}, {"data", samples({1})}}),
       false,
       0,
       0,
       {}},
      {"not PCM", wav({{"fmt ", format(3, 1, 8000, 16)}, {"data", samples({1})}}), false, 0, 0, {}},
      {"data only before the format",
       wav({{"data", samples({1})}, {"fmt ", format(1, 1, 8000, 16)}}),
       false,
       0,
       0,
       {}},
      {"odd chunk without its pad byte",
       wav({{"junk", list, false}, {"fmt ", format(1, 1, 8000, 16)}, {"data", samples({1})}}),
       false,
       0,
       0,
       {}},
      {"no channels",
       wav({{"fmt ", format(1, 0, 8000, 16)}, {"data", samples({1})}}),
       false,
       0,
       0,
       {}},
      {"rate 0", wav({{"fmt ", format(1, 1, 0, 16)}, {"data", samples({1})}}), false, 0, 0, {}},
      {"rate above the signed range",
       wav({{"fmt ", format(1, 1, 0x80000000u, 16)}, {"data", samples({1})}}),
       false,
       0,
       0,
       {}},
      {"no whole frame",
       wav({{"fmt ", format(1, 2, 8000, 16)}, {"data", samples({1})}}),
       false,
       0,
       0,
       {}},
      {"no data chunk", wav({{"fmt ", format(1, 1, 8000, 16)}}), false, 0, 0, {}},
  };
  for (const Case& c : cases) {
    Pcm pcm;
    EXPECT_EQ(parseWav16(c.image.data(), c.image.size(), pcm), c.ok) << c.name;
    // For refused images only the return value is checked; what is left in `pcm` is not part of
    // the contract tested here.
    if (!c.ok) continue;
    EXPECT_EQ(pcm.sampleRate, c.rate) << c.name;
    EXPECT_EQ(pcm.channels, c.channels) << c.name;
    EXPECT_EQ(std::vector<std::int16_t>(pcm.samples.begin(), pcm.samples.end()), c.samples)
        << c.name;
  }
}

TEST(SyntheticAudio, RejectsBrokenImages) {
  const auto good = wav({{"fmt ", format(1, 1, 8000, 16)}, {"data", samples({1, 2})}});
  Pcm pcm;
  // The uncut image, 48 bytes long, has to pass first, or the refusals below would prove nothing.
  ASSERT_TRUE(parseWav16(good.data(), good.size(), pcm));
  // Every cut of a good image, down to nothing, is refused.
  for (std::size_t size = good.size() - 1; size > 0; --size) {
    // Each cut gets a vector of its own, so a read past its end leaves the cut's elements instead
    // of quietly finding the rest of the good image. At 47 bytes the data chunk still claims 4
    // bytes but holds 3.
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<long>(size));
    EXPECT_FALSE(parseWav16(cut.data(), cut.size(), pcm)) << size;
  }
  auto notRiff = good;
  notRiff[0] = 'X';
  EXPECT_FALSE(parseWav16(notRiff.data(), notRiff.size(), pcm));
  auto notWave = good;
  notWave[11] = 'X';
  EXPECT_FALSE(parseWav16(notWave.data(), notWave.size(), pcm));
  // A chunk claiming more than the image holds.
  auto oversized = good;
  // Bytes 16 to 19 are the size of the first chunk, after the 12-byte header and the 4-byte
  // identifier. The claim becomes 0xFFFFFFFF, which would also wrap a 32-bit sum of offset and
  // size.
  oversized[16] = 0xFF;
  oversized[17] = 0xFF;
  oversized[18] = 0xFF;
  oversized[19] = 0xFF;
  EXPECT_FALSE(parseWav16(oversized.data(), oversized.size(), pcm));
}

// Ten words at one per second and 16000 samples per second make the 160000 samples expected below.
// Each second is then checked on its own for onset, loudness and trailing silence.
TEST(SyntheticAudio, CountingVoiceSaysOneWordEverySecond) {
  const auto voice = loadCountingVoice();
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(loadCountingVoice(), voice);  // parsed once
  EXPECT_EQ(voice->sampleRate, 16000);
  EXPECT_EQ(voice->channels, 1);
  ASSERT_EQ(voice->samples.size(), 160000u);
  for (int second = 0; second < 10; ++second) {
    const auto begin = voice->samples.begin() + second * 16000;
    // The word starts on its second...
    const auto onset =
        std::find_if(begin, begin + 16000, [](std::int16_t v) { return std::abs(v) > 300; });
    // 160 samples are 10 ms. If nothing exceeds 300, find_if returns the end of the second, the
    // difference is 16000 and the check fails as it should.
    EXPECT_LT(onset - begin, 160) << "second " << second;
    // ...is clearly audible and unclipped...
    int peak = 0;
    // Widening to int first lets the lowest sample, -32768, have a positive magnitude. The 12000
    // samples cover the first 750 ms.
    for (auto it = begin; it != begin + 12000; ++it) peak = std::max(peak, std::abs(int{*it}));
    EXPECT_GT(peak, 8000) << "second " << second;
    EXPECT_LT(peak, 32000) << "second " << second;
    // ...and is over by three quarters of it.
    EXPECT_TRUE(std::all_of(begin + 12000, begin + 16000, [](std::int16_t v) { return v == 0; }))
        << "second " << second;
  }
}

// Positions count single samples, not frames, and are taken modulo the buffer length.
TEST(SyntheticAudio, LoopingSourceWrapsWithoutAGap) {
  auto voice = loadCountingVoice();
  ASSERT_NE(voice, nullptr);
  const auto& all = voice->samples;
  LoopingPcmSource source(voice);
  EXPECT_TRUE(source.start());
  // Ten samples before the end of 160000: the read of 25 takes those ten, then the first 15, and
  // stops at position 15.
  source.setPositionForTest(159990);
  std::vector<std::int16_t> out(25);
  EXPECT_TRUE(source.read(out.data(), out.size()));
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, all.end() - 10));
  EXPECT_TRUE(std::equal(out.begin() + 10, out.end(), all.begin()));
  EXPECT_EQ(source.position(), 15u);

  // Ending exactly at the end starts over.
  source.setPositionForTest(159000);
  out.resize(1000);
  source.read(out.data(), out.size());
  // 159000 + 1000 is exactly the length, and the position is already 0 after the read, not left at
  // 160000 for the next one to correct.
  EXPECT_EQ(source.position(), 0u);

  // A read longer than several loops.
  auto tiny = std::make_shared<Pcm>(Pcm{8000, 2, {1, 2, 3, 4, 5, 6}});
  LoopingPcmSource looping(tiny);
  out.assign(16, 0);
  // Moves the position to 3; its output is overwritten by the next read. That one takes 16 samples
  // from the value 4 onwards, and 3 + 16 = 19 leaves 1 after three loops of 6. Three samples are
  // one and a half stereo frames, so reads need not end on a frame.
  looping.read(out.data(), 3);
  looping.read(out.data(), out.size());
  EXPECT_EQ(out, (std::vector<std::int16_t>{4, 5, 6, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 1}));
  EXPECT_EQ(looping.position(), 1u);
  EXPECT_EQ(looping.sampleRate(), 8000);
  EXPECT_EQ(looping.channels(), 2);
}

// Keys match exactly: a different case or a trailing space gives no source. The label has no such
// failure and falls back to the counting voice for unknown keys.
TEST(SyntheticAudio, ProgrammeKeys) {
  struct Case {
    std::string key;
    int rate;  // 0: no programme
    int channels;
    const char* label;
  };
  const Case cases[] = {
      {"count", 16000, 1, "Counting voice"}, {"lofi", 48000, 2, "Lo-fi song"},
      {"Count", 0, 0, "Counting voice"},     {"LOFI", 0, 0, "Counting voice"},
      {"lofi ", 0, 0, "Counting voice"},     {"", 0, 0, "Counting voice"},
      {"tone", 0, 0, "Counting voice"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(syntheticAudioLabel(c.key), c.label) << c.key;
    const auto source = makeSyntheticAudio(c.key);
    if (!c.rate) {
      EXPECT_EQ(source, nullptr) << c.key;
      continue;
    }
    ASSERT_NE(source, nullptr) << c.key;
    EXPECT_EQ(source->sampleRate(), c.rate);
    EXPECT_EQ(source->channels(), c.channels);
  }
}

// Sources alive at the same time share one rendering of the song; once the
// last is gone the buffer is freed and the next request renders it anew.
TEST(SyntheticAudio, SongIsSharedWhileHeld) {
  auto first = makeSyntheticAudio("lofi");
  auto second = makeSyntheticAudio("lofi");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // References, not copies: a copied shared_ptr would keep the buffer alive and `rendered` would
  // never expire. Neither may be used once its source has been reset.
  const auto& a = static_cast<LoopingPcmSource&>(*first).pcm();
  const auto& b = static_cast<LoopingPcmSource&>(*second).pcm();
  EXPECT_EQ(a, b);
  // 5760000 samples are 60 seconds of stereo at 48000 Hz.
  EXPECT_EQ(a->samples.size(), 5760000u);
  // Watches the buffer without owning it, so it shows when the last source lets go.
  std::weak_ptr<const Pcm> rendered = a;
  first.reset();
  EXPECT_FALSE(rendered.expired());
  second.reset();
  EXPECT_TRUE(rendered.expired());
  auto third = makeSyntheticAudio("lofi");
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(static_cast<LoopingPcmSource&>(*third).pcm()->samples.size(), 5760000u);
  // An expired weak_ptr never revives, so the third source must hold a newly made buffer.
  EXPECT_TRUE(rendered.expired());
}

}  // namespace
}  // namespace halvit
