#pragma once
// The decoded sound of a playing file, queued ahead in time-stamped chunks,
// and the read that takes from it what belongs to the current moment of the
// file's timeline. Positions are sample frames on the file's continuous
// timeline (every pass after the previous one). Not thread-safe: the audio
// source guards it; times come in as arguments so the rules can be checked
// without waiting.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace halvit {

struct AudioChunk {
  std::int64_t startFrame = 0;
  std::vector<std::int16_t> samples;  // interleaved, `channels` per frame
};

class FileAudioQueue {
 public:
  FileAudioQueue(int sampleRate, int channels);

  // Appends a chunk; with a started clock, drops what lies more than half a
  // second behind the moment being played.
  void append(AudioChunk chunk, std::int64_t clockStartUs, std::int64_t nowUs);
  // How far the queue reaches beyond the moment being played, in microseconds.
  std::int64_t bufferedAheadUs(std::int64_t clockStartUs, std::int64_t nowUs) const;
  // Fills `count` interleaved samples for the moment `nowUs`: silence before
  // the clock starts and in every gap; follows the clock when it drifted more
  // than 100 ms from where reading had got to.
  void read(std::int16_t* out, std::size_t count, std::int64_t clockStartUs, std::int64_t nowUs);

  bool positioned() const { return positioned_; }
  std::int64_t readFrame() const { return readFrame_; }
  std::size_t chunkCount() const { return chunks_.size(); }

 private:
  std::int64_t positionAt(std::int64_t clockStartUs, std::int64_t nowUs) const;
  std::int64_t endFrame(const AudioChunk& chunk) const;

  int sampleRate_;
  int channels_;
  std::deque<AudioChunk> chunks_;
  std::int64_t bufferedEndFrame_ = 0;
  std::int64_t readFrame_ = 0;
  bool positioned_ = false;
};

}  // namespace halvit
