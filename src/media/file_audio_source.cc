#include "media/file_audio_source.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "diagnostics/log.h"
#include "media/damaged_units.h"
#include "media/source_reader.h"
#include "media/video_file_text.h"

namespace halvit {

struct MfFileAudioSource::Shared {
  std::string path;
  std::shared_ptr<PlaybackClock> clock;
  int sampleRate = os::kReaderAudioRate;
  int channels = os::kReaderAudioChannels;
  std::atomic<bool> running{false};
  // Each start's reader reads only while its run is current, so a reader that
  // a stop left behind never runs on beside the next one.
  std::atomic<int> run{0};
  std::mutex mutex;
  std::condition_variable condition;
  FileAudioQueue queue{os::kReaderAudioRate, os::kReaderAudioChannels};  // guarded by mutex
};

namespace {

// The reader decodes until this much lies ahead of the moment being played,
// then sleeps until less than kRefillBelowUs does: it wakes a few times a
// second to decode in batches, not at every 10 ms read.
constexpr std::int64_t kBufferAheadUs = 1000000;
constexpr std::int64_t kRefillBelowUs = 500000;
// A full reader looks again this often even when nothing reads (the clock
// moves on alone).
constexpr auto kFullRecheck = std::chrono::milliseconds(200);

// Selects the audio track that plays (the container's default) as 16-bit
// PCM in the reader's default format, 48 kHz stereo, which the mixer takes
// as it is.
bool configureAudioOutput(os::MediaReader& reader, int& rate, int& channels) {
  reader.deselectAll();
  const int stream = reader.defaultStream(os::MediaKind::audio);
  if (stream < 0 || os::failed(reader.selectAudio(stream))) return false;
  rate = os::kReaderAudioRate;
  channels = os::kReaderAudioChannels;
  return true;
}

// The sound's next pass starts where the picture's does, and that is known
// only once the picture has reached its end too (and has learnt where the
// sound ends): the sound, read ahead, waits for it. False when the source
// stopped meanwhile.
template <typename Stopped>
bool waitForNextPass(MfFileAudioSource::Shared& s, const Stopped& stopped,
                     std::int64_t& passStartUs) {
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    const std::int64_t next = s.clock->passStartUs.load();
    if (next != passStartUs) {
      passStartUs = next;
      return true;
    }
    if (stopped()) return false;
    s.condition.wait_for(lock, std::chrono::milliseconds(5));
  }
}

// Counts a reader as playing the sound from its start to its end, whatever
// ends it: a pass waits for the sound's end only while one plays.
class PlayingSound {
 public:
  explicit PlayingSound(PlaybackClock& clock) : clock_(clock) {}
  ~PlayingSound() { --clock_.soundReaders; }
  PlayingSound(const PlayingSound&) = delete;
  PlayingSound& operator=(const PlayingSound&) = delete;

 private:
  PlaybackClock& clock_;
};

void readerThreadMain(const std::shared_ptr<MfFileAudioSource::Shared>& s, int run) {
  const PlayingSound playing(*s->clock);
  ensureMediaFoundation();
  std::unique_ptr<os::MediaReader> reader;
  int rate = 0;
  int channels = 0;
  const auto stopped = [s, run] { return !s->running.load() || s->run.load() != run; };
  if (os::failed(openSourceReader(s->path, reader, stopped)) ||
      !configureAudioOutput(*reader, rate, channels)) {
    if (!stopped()) logLine("warn", "video file audio: could not reopen the audio track");
    return;
  }
  if (rate != s->sampleRate || channels != s->channels) {
    logLine("warn", "video file audio: the track reopened in a different format - audio stops");
    return;
  }
  // Times count from the file's start, as the picture's do. A reader started
  // while the picture plays a later pass joins that pass.
  const std::int64_t originUs = reader->startUs();
  std::int64_t passStartUs = s->clock->passStartUs.load();
  bool nextPass = false;  // the samples now read belong to a pass not yet placed
  std::int64_t startUs = INT64_MAX;
  std::int64_t endUs = 0;
  bool gotData = false;
  bool filling = true;
  bool damageSaid = false;
  bool lossSaid = false;
  DamagedUnits damagedUnits;
  os::MediaSample sample;
  while (!stopped()) {
    {
      std::unique_lock<std::mutex> lock(s->mutex);
      for (;;) {
        if (stopped()) break;
        const std::int64_t ahead =
            s->queue.bufferedAheadUs(s->clock->startUs.load(), steadyNowUs());
        if (ahead >= kBufferAheadUs) filling = false;
        if (ahead < kRefillBelowUs) filling = true;
        if (filling) break;
        s->condition.wait_for(lock, kFullRecheck);
      }
      if (stopped()) break;
    }
    const os::ReadStatus status = reader->read(sample);
    // A damaged unit is left out: its time plays as silence, and the sound
    // goes on after it.
    if (status == os::ReadStatus::failed && damagedUnits.skip(*reader)) continue;
    if (status == os::ReadStatus::failed && stopped()) break;
    if (status == os::ReadStatus::failed && !lossSaid) {
      lossSaid = true;
      logLine("warn", "video file audio: read failed (" + hresultText(reader->lastError()) +
                          ") - silent until the next pass");
    }
    // The sound's pass ends where it ran out, or where it could no longer be
    // read: the next pass reads it again from the start.
    if (status == os::ReadStatus::endOfStream || status == os::ReadStatus::failed) {
      // What the sound lacks partway is said once; where the file stops
      // early, the picture's playback says it.
      os::MediaDamage damage = reader->damage();
      damage.audio.stoppedUs = -1;
      if (!damageSaid && damage.any()) {
        damageSaid = true;
        for (const std::string& text : damageTexts(damage, 0))
          logLine("warn", "video file audio: '" + fileBaseName(s->path) + "': " + text);
      }
      if (!gotData || os::failed(reader->seek(0))) break;
      damagedUnits = DamagedUnits();
      // Where the sound ran out: a pass lasts at least this long.
      if (endUs > s->clock->soundEndUs.load()) {
        s->clock->soundStartUs = startUs;
        s->clock->soundEndUs = endUs;
      }
      nextPass = true;
      continue;
    }
    if (status != os::ReadStatus::sample || sample.kind != os::MediaSample::Kind::audio) continue;
    damagedUnits.read();
    // Whole frames only, and never past the bytes the reader handed out.
    const std::size_t held = sample.data.size() / sizeof(std::int16_t);
    const std::size_t told = static_cast<std::size_t>(std::max(sample.audioFrames, 0)) * channels;
    const std::size_t count = std::min(held, told) / channels * channels;
    if (count == 0) continue;
    if (nextPass) {
      if (!waitForNextPass(*s, stopped, passStartUs)) break;
      nextPass = false;
    }
    const std::int64_t fileUs = sample.timeUs - originUs;
    const auto frames = static_cast<std::int64_t>(count / channels);
    startUs = std::min(startUs, fileUs);
    endUs = std::max(endUs, fileUs + frames * 1000000 / rate);
    AudioChunk chunk;
    chunk.startFrame = (fileUs + passStartUs) * rate / 1000000;
    chunk.samples.resize(count);
    std::memcpy(chunk.samples.data(), sample.data.data(), count * sizeof(std::int16_t));
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (stopped()) break;
      s->queue.append(std::move(chunk), s->clock->startUs.load(), steadyNowUs());
    }
    gotData = true;
  }
}

}  // namespace

std::unique_ptr<MfFileAudioSource> MfFileAudioSource::create(const std::string& path,
                                                             std::shared_ptr<PlaybackClock> clock,
                                                             std::chrono::milliseconds stopWait) {
  if (!clock) return nullptr;
  ensureMediaFoundation();
  std::unique_ptr<os::MediaReader> reader;
  int rate = 0;
  int channels = 0;
  if (os::failed(openSourceReader(path, reader)) ||
      !configureAudioOutput(*reader, rate, channels)) {
    return nullptr;
  }
  auto shared = std::make_shared<Shared>();
  shared->path = path;
  shared->clock = std::move(clock);
  shared->sampleRate = rate;
  shared->channels = channels;
  return std::unique_ptr<MfFileAudioSource>(new MfFileAudioSource(std::move(shared), stopWait));
}

MfFileAudioSource::MfFileAudioSource(std::shared_ptr<Shared> shared,
                                     std::chrono::milliseconds stopWait)
    : shared_(std::move(shared)), stopWait_(stopWait) {}

MfFileAudioSource::~MfFileAudioSource() { stop(); }

bool MfFileAudioSource::start() {
  if (shared_->running.exchange(true)) return true;
  std::shared_ptr<Shared> s = shared_;
  const int run = ++shared_->run;
  // Counted before the thread runs, so a pass the picture ends meanwhile
  // already waits for this sound; the thread's end takes it back.
  ++s->clock->soundReaders;
  if (!readerThread_.start([s, run] { readerThreadMain(s, run); })) {
    --s->clock->soundReaders;
    shared_->running = false;
    return false;
  }
  return true;
}

void MfFileAudioSource::stop() {
  if (!shared_->running.exchange(false)) return;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->run;
  }
  shared_->condition.notify_all();
  if (!readerThread_.joinWithin(stopWait_)) {
    logLine("warn", "video file audio: the reader did not stop in time - left to end on its own");
  }
}

int MfFileAudioSource::sampleRate() const { return shared_->sampleRate; }
int MfFileAudioSource::channels() const { return shared_->channels; }

bool MfFileAudioSource::read(std::int16_t* out, std::size_t count) {
  bool low = false;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    const std::int64_t startUs = shared_->clock->startUs.load();
    const std::int64_t nowUs = steadyNowUs();
    shared_->queue.read(out, count, startUs, nowUs);
    low = shared_->queue.bufferedAheadUs(startUs, nowUs) < kRefillBelowUs;
  }
  if (low) shared_->condition.notify_all();
  return true;
}

}  // namespace halvit
