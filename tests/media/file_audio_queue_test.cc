// The queue behind a file's sound: silence before the clock, reads across
// chunks, jumps after a stall and the dropping of what fell behind.
#include "media/file_audio_queue.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace halvit {
namespace {

constexpr std::int64_t kStart = 1'000'000'000;  // the clock's time 0, in steady microseconds

// `frames` stereo frames starting at `startFrame`, each sample its frame's
// position on the timeline (modulo 30000), so a read shows where it came from.
AudioChunk chunkAt(std::int64_t startFrame, int frames) {
  AudioChunk chunk;
  chunk.startFrame = startFrame;
  for (int i = 0; i < frames; ++i) {
    const auto value = static_cast<std::int16_t>((startFrame + i) % 30000 + 1);
    chunk.samples.push_back(value);
    chunk.samples.push_back(value);
  }
  return chunk;
}

TEST(FileAudioQueue, SilentAndUnpositionedUntilTheClockStarts) {
  FileAudioQueue queue(48000, 2);
  queue.append(chunkAt(0, 4800), 0, kStart);
  std::vector<std::int16_t> out(960, 7);
  queue.read(out.data(), out.size(), 0, kStart);  // clock not started
  EXPECT_EQ(std::accumulate(out.begin(), out.end(), 0), 0);
  std::fill(out.begin(), out.end(), 7);
  queue.read(out.data(), out.size(), kStart + 5000, kStart);  // time 0 still ahead
  EXPECT_EQ(std::accumulate(out.begin(), out.end(), 0), 0);
  EXPECT_FALSE(queue.positioned());
}

TEST(FileAudioQueue, ReadTakesTheFramesOfTheMomentAcrossChunksInOrder) {
  FileAudioQueue queue(48000, 2);
  queue.append(chunkAt(0, 1000), kStart, kStart);
  queue.append(chunkAt(1000, 1000), kStart, kStart);
  // 20 ms into the file: frame 960; 960 samples are 480 stereo frames, the
  // first 40 from the first chunk and the rest from the second.
  std::vector<std::int16_t> out(960);
  queue.read(out.data(), out.size(), kStart, kStart + 20000);
  EXPECT_EQ(queue.readFrame(), 960 + 480);
  for (int frame = 0; frame < 480; ++frame) {
    ASSERT_EQ(out[frame * 2], 960 + frame + 1) << frame;
    ASSERT_EQ(out[frame * 2 + 1], 960 + frame + 1) << frame;
  }
  // The next pull, 10 ms later, carries on where this one stopped.
  queue.read(out.data(), out.size(), kStart, kStart + 30000);
  EXPECT_EQ(out[0], 1440 + 1);
  EXPECT_EQ(out[2 * 479], 1919 + 1);
}

TEST(FileAudioQueue, GapsAreSilenceAndAStallJumpsToTheClock) {
  FileAudioQueue queue(48000, 2);
  queue.append(chunkAt(0, 480), kStart, kStart);
  queue.append(chunkAt(960, 48000), kStart, kStart);  // 10 ms hole after the first chunk
  std::vector<std::int16_t> out(1920);  // 960 frames: 480 sound, 480 hole
  queue.read(out.data(), out.size(), kStart, kStart);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[2 * 479], 480);
  EXPECT_EQ(out[2 * 480], 0);
  EXPECT_EQ(out[2 * 959 + 1], 0);
  // Small drift is kept (pulls are never exactly on time) ...
  queue.read(out.data(), out.size(), kStart, kStart + 50000);
  EXPECT_EQ(out[0], 960 + 1);
  // ... but after 300 ms without a pull the read jumps to the clock's moment
  // and the missed sound is skipped.
  queue.read(out.data(), out.size(), kStart, kStart + 50000 + 300000);
  EXPECT_EQ(out[0], (50000 + 300000) * 48 / 1000 + 1);
}

TEST(FileAudioQueue, DropsWhatFellHalfASecondBehindAndMeasuresWhatIsAhead) {
  FileAudioQueue queue(48000, 2);
  queue.append(chunkAt(0, 48000), kStart, kStart);  // one second of sound
  EXPECT_EQ(queue.bufferedAheadUs(kStart, kStart), 1000000);
  EXPECT_EQ(queue.bufferedAheadUs(kStart, kStart + 250000), 750000);
  EXPECT_EQ(queue.bufferedAheadUs(0, kStart), 1000000);  // before the clock: measured from 0
  // Two seconds in, the first second ended 1 s ago: dropped on the next append.
  queue.append(chunkAt(48000, 48000), kStart, kStart + 2000000);
  EXPECT_EQ(queue.chunkCount(), 1u);
  queue.append(chunkAt(96000, 48000), kStart, kStart + 2000000);
  EXPECT_EQ(queue.chunkCount(), 2u);  // the second second ended 0 s ago: kept
}

}  // namespace
}  // namespace halvit
