/*
 * Checks the ring that buffers captured 16-bit samples, the loopback source before it is started,
 * and the conversion of raw device bytes to 16-bit samples. The ring tests mostly follow one path:
 * reset sets the capacity, append stores samples, and read first cuts an overlong backlog, then
 * copies out and fills any shortfall with zeros. Most of them number the samples from 0, so a
 * value read back tells its position in the stream.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "capture/wasapi_loopback.h"

namespace halvit {
namespace {

// Ring of 48 kHz stereo holding `ms` of samples numbered 0, 1, 2, ...
CaptureRing filledRing(int ms, std::size_t capacity = 19200) {
  CaptureRing ring;
  ring.reset(capacity);
  // One millisecond is 48 frames of 2 samples, hence 96; the default capacity of 19200 is 200 ms.
  // The numbering fits int16_t up to 341 ms (32736 samples).
  std::vector<std::int16_t> s(static_cast<std::size_t>(ms) * 96);
  std::iota(s.begin(), s.end(), std::int16_t{0});
  ring.append(s.data(), s.size());
  return ring;
}

TEST(CaptureRing, BacklogAboveSixtyMsIsCutToNewestTwenty) {
  CaptureRing ring = filledRing(70);  // 6720 samples
  std::vector<std::int16_t> out(960);
  ring.read(out.data(), out.size(), 2, 48000);
  // The newest 20 ms start at sample 6720 - 1920 = 4800; the oldest 10 ms of them come out.
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<std::int16_t>(4800 + i));
  EXPECT_EQ(ring.buffered(), 960u);
}

// 60 ms is 5760 samples, exactly the limit, so the cut applies only above it and reading starts at
// sample 0.
TEST(CaptureRing, SixtyMsIsKept) {
  CaptureRing ring = filledRing(60);
  std::vector<std::int16_t> out(960);
  ring.read(out.data(), out.size(), 2, 48000);
  EXPECT_EQ(out.front(), 0);
  EXPECT_EQ(out.back(), 959);
  EXPECT_EQ(ring.buffered(), 5760u - 960u);
}

TEST(CaptureRing, FullRingKeepsNewestAndNextReadCuts) {
  // The append drops the oldest 4800 samples. The 200 ms left are still over the limit, so the
  // read cuts again to the newest 1920 and starts at sample 22080.
  CaptureRing ring = filledRing(250);  // 24000 samples into 19200
  EXPECT_EQ(ring.buffered(), 19200u);
  std::vector<std::int16_t> out(4);
  ring.read(out.data(), out.size(), 2, 48000);
  EXPECT_EQ(out[0], static_cast<std::int16_t>(24000 - 1920));
  EXPECT_EQ(ring.buffered(), 1920u - 4u);
}

TEST(CaptureRing, ShortBufferIsZeroFilled) {
  CaptureRing ring = filledRing(1);  // 96 samples
  // The 7s make any sample that read leaves untouched show up as a failure.
  std::vector<std::int16_t> out(200, 7);
  ring.read(out.data(), out.size(), 2, 48000);
  EXPECT_EQ(out[95], 95);
  for (std::size_t i = 96; i < out.size(); ++i) ASSERT_EQ(out[i], 0);
  EXPECT_EQ(ring.buffered(), 0u);
}

TEST(CaptureRing, CutKeepsWholeFramesAtOddSampleCounts) {
  // 11025 Hz stereo: 20 ms is 441 samples, half a frame over 220 frames.
  CaptureRing ring;
  ring.reset(11025 / 5 * 2);
  // 2000 samples are about 90 ms, enough to trigger the cut. Keeping exactly 441 would start at
  // index 1559, a right sample, and swap the channels; the alternating signs reveal that.
  std::vector<std::int16_t> s(2000);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = (i % 2 == 0) ? 100 : -100;  // left +, right -
  ring.append(s.data(), s.size());
  std::vector<std::int16_t> out(440);
  ring.read(out.data(), out.size(), 2, 11025);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], (i % 2 == 0) ? 100 : -100) << i;
}

TEST(CaptureRing, ReadBeforeResetGivesZeros) {
  CaptureRing ring;
  std::vector<std::int16_t> out(10, 5);
  ring.read(out.data(), out.size(), 2, 48000);
  for (auto v : out) EXPECT_EQ(v, 0);
}

TEST(WasapiLoopback, BeforeStartReportsDefaultsAndSilence) {
  WasapiLoopback source(WasapiLoopback::SystemLoopback, "");
  EXPECT_EQ(source.sampleRate(), 48000);
  EXPECT_EQ(source.channels(), 2);
  std::vector<std::int16_t> out(960, 3);
  // Reading before start succeeds and overwrites the 3s with silence, so a caller needs no special
  // case for a source that is not running.
  EXPECT_TRUE(source.read(out.data(), out.size()));
  for (auto v : out) ASSERT_EQ(v, 0);
  source.stop();  // stopping a stopped source does nothing
}

template <typename T>
std::vector<std::uint8_t> bytesOf(std::initializer_list<T> values) {
  std::vector<std::uint8_t> b(values.size() * sizeof(T));
  std::memcpy(b.data(), std::data(values), b.size());
  return b;
}

TEST(ConvertCaptureSamples, FormatsTable) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    bool isFloat;
    int bytes;
    bool silent;
    std::vector<std::int16_t> expected;
  };
  // Floats are scaled by 32767, cut toward zero and clamped: 0.5 gives 16383.5, so 16383, and -2.0
  // gives -32767. Wider integers keep their top 16 bits, so 0x12345678 becomes 0x1234. The silent
  // flag overrides whatever the data holds.
  const Case cases[] = {
      {"float", bytesOf<float>({0.5f, -0.5f, 1.5f, -2.0f, 1.0f}), true, 4, false, {16383, -16383, 32767, -32767, 32767}},
      {"int16", bytesOf<std::int16_t>({1, -2, 32767, -32768}), false, 2, false, {1, -2, 32767, -32768}},
      {"int32 upper half", bytesOf<std::int32_t>({0x12345678, -65536, -1}), false, 4, false, {0x1234, -1, -1}},
      // Packed little-endian 24-bit: 0x123456, -1 (0xFFFFFF), the extremes.
      {"int24 upper two bytes", {0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80},
       false, 3, false, {0x1234, -1, 32767, -32768}},
      {"silent flag", bytesOf<std::int16_t>({500, 600}), false, 2, true, {0, 0}},
  };
  for (const Case& c : cases) {
    // The stale 99 shows that the output is replaced, not appended to.
    std::vector<std::int16_t> out(1, 99);
    EXPECT_TRUE(convertCaptureSamples(c.data.data(), c.expected.size(), c.isFloat, c.bytes,
                                      c.silent, out))
        << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
  // A width with no conversion is an error, never passed off as silence.
  std::vector<std::int16_t> out;
  EXPECT_FALSE(convertCaptureSamples(std::vector<std::uint8_t>(16, 0x3f).data(), 2, true, 8,
                                     false, out));
}

}  // namespace
}  // namespace halvit
