/*
 * Keeps decoded chunks in the order they come and copies out the frames a read covers, turning
 * clock times into frame positions by the sample rate. Appending and reading both drop chunks from
 * the front once playback has passed them. A clock start of 0 stands for a clock that has not
 * started.
 */
#include "media/file_audio_queue.h"

#include <algorithm>
#include <cstring>

namespace halvit {

FileAudioQueue::FileAudioQueue(int sampleRate, int channels)
    : sampleRate_(std::max(sampleRate, 1)), channels_(std::max(channels, 1)) {}

std::int64_t FileAudioQueue::positionAt(std::int64_t clockStartUs, std::int64_t nowUs) const {
  // At 48000 Hz, 500000 us after the start is frame 24000.
  return (nowUs - clockStartUs) * sampleRate_ / 1000000;
}

std::int64_t FileAudioQueue::endFrame(const AudioChunk& chunk) const {
  return chunk.startFrame + static_cast<std::int64_t>(chunk.samples.size()) / channels_;
}

void FileAudioQueue::append(AudioChunk chunk, std::int64_t clockStartUs, std::int64_t nowUs) {
  // Taken from the newest chunk alone, so the buffered figure relies on chunks coming in time
  // order.
  bufferedEndFrame_ = endFrame(chunk);
  chunks_.push_back(std::move(chunk));
  if (clockStartUs == 0) return;
  const std::int64_t keepFrom = positionAt(clockStartUs, nowUs) - sampleRate_ / 2;
  while (!chunks_.empty() && endFrame(chunks_.front()) < keepFrom) chunks_.pop_front();
}

std::int64_t FileAudioQueue::bufferedAheadUs(std::int64_t clockStartUs, std::int64_t nowUs) const {
  const std::int64_t position = clockStartUs != 0 ? positionAt(clockStartUs, nowUs) : 0;
  // The clamp keeps a start that still lies ahead from counting as extra buffered sound.
  return (bufferedEndFrame_ - std::max<std::int64_t>(position, 0)) * 1000000 / sampleRate_;
}

void FileAudioQueue::read(std::int16_t* out, std::size_t count, std::int64_t clockStartUs,
                          std::int64_t nowUs) {
  if (count == 0 || !out) return;
  std::memset(out, 0, count * sizeof(std::int16_t));
  if (clockStartUs == 0 || clockStartUs > nowUs) return;
  const std::int64_t position = positionAt(clockStartUs, nowUs);
  // Smaller drift is ignored, so that successive reads join without a skip or a repeat.
  if (!positioned_ || std::llabs(position - readFrame_) > sampleRate_ / 10) {
    readFrame_ = position;
    positioned_ = true;
  }
  const std::int64_t from = readFrame_;
  const std::int64_t to = from + static_cast<std::int64_t>(count) / channels_;
  while (!chunks_.empty() && endFrame(chunks_.front()) <= from) chunks_.pop_front();
  for (const AudioChunk& chunk : chunks_) {
    if (chunk.startFrame >= to) break;
    const std::int64_t start = std::max(chunk.startFrame, from);
    const std::int64_t end = std::min(endFrame(chunk), to);
    if (end <= start) continue;
    // In stereo, a read from frame 100 meeting a chunk that starts at frame 400 writes from sample
    // 600 of `out`; the zeros before it stay as silence.
    std::memcpy(out + (start - from) * channels_,
                chunk.samples.data() + (start - chunk.startFrame) * channels_,
                static_cast<std::size_t>((end - start) * channels_) * sizeof(std::int16_t));
  }
  readFrame_ = to;
}

}  // namespace halvit
