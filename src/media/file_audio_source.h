#pragma once
// The sound track of a playing video file as an audio source: a reader thread
// decodes about a second ahead into a FileAudioQueue, and `read` (the mixer's
// 10 ms pull) takes what belongs to the current moment of the file's
// PlaybackClock, so the sound follows the picture across loops and jumps.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "capture/capture.h"
#include "media/bounded_thread.h"
#include "media/file_audio_queue.h"
#include "media/playback_clock.h"

namespace halvit {

class MfFileAudioSource : public IAudioSource {
 public:
  // A started source over the file's audio track that plays (its default
  // one, else the first), or null when the file has none that decodes.
  // `stopWait` bounds how long `stop` waits for a reader stuck in the decoder.
  static std::unique_ptr<MfFileAudioSource> create(
      const std::string& path, std::shared_ptr<PlaybackClock> clock,
      std::chrono::milliseconds stopWait = std::chrono::seconds(5));
  ~MfFileAudioSource() override;

  bool start() override;
  void stop() override;
  int sampleRate() const override;
  int channels() const override;
  bool read(std::int16_t* out, std::size_t count) override;

  // State the reader thread and `read` share; it outlives a reader that
  // `stop` had to leave behind.
  struct Shared;

 private:
  MfFileAudioSource(std::shared_ptr<Shared> shared, std::chrono::milliseconds stopWait);

  std::shared_ptr<Shared> shared_;
  std::chrono::milliseconds stopWait_;
  BoundedThread readerThread_;
};

}  // namespace halvit
