/*
 * Supplies looping test audio from shared, immutable sample buffers. makeSyntheticAudio maps a key
 * to a buffer, either parsed from an embedded WAV image or rendered as a song, and wraps it in a
 * LoopingPcmSource that keeps nothing but its own play position. The voice stays loaded once
 * parsed, while the song lives only as long as something holds it.
 */
#include "capture/synthetic_audio.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

#include "capture/counting_voice.h"
#include "capture/lofi_song.h"
#include "diagnostics/log.h"

namespace halvit {
namespace {

// Assembled byte by byte, so alignment and the machine's byte order do not matter. The top byte is
// widened to unsigned first because shifting it as an int could reach the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

bool LoopingPcmSource::read(std::int16_t* destination, std::size_t count) {
  const auto& samples = pcm_->samples;
  const std::uint64_t end = samples.size();
  // Copies up to the buffer's end, wraps and goes on: with 10 samples, position 8 and count 5 it
  // copies 2, then 3, and ends at position 3. The buffer must not be empty, or no pass would make
  // progress.
  while (count > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, end - position_));
    std::memcpy(destination, samples.data() + position_, n * sizeof(std::int16_t));
    destination += n;
    count -= n;
    position_ += n;
    if (position_ == end) position_ = 0;
  }
  return true;
}

// Walks the chunks until a data chunk follows a valid format chunk. pcm is written only after
// every check has passed, so a false result leaves it untouched.
bool parseWav16(const std::uint8_t* image, std::size_t size, Pcm& pcm) {
  // 20 bytes are the 12-byte RIFF header plus one chunk header, which the first pass reads
  // unchecked.
  if (size < 20 || std::memcmp(image, "RIFF", 4) != 0 || std::memcmp(image + 8, "WAVE", 4) != 0)
    return false;
  int channels = 0;
  std::uint32_t rate = 0;
  bool formatValid = false;
  std::size_t pos = 12;
  for (;;) {
    const std::uint8_t* header = image + pos;
    const std::size_t chunkSize = le32(header + 4);
    // The loop keeps pos + 8 within size, so this subtraction cannot wrap, and a chunk claiming
    // more than is left is rejected.
    if (chunkSize > size - pos - 8) return false;
    const std::uint8_t* body = header + 8;
    if (std::memcmp(header, "fmt ", 4) == 0 && chunkSize >= 16) {
      // Format tag 1 is plain PCM; the field at offset 14 is the bits per sample.
      if (le16(body) != 1 || le16(body + 14) != 16) return false;
      channels = le16(body + 2);
      rate = le32(body + 4);
      // The rate has to fit the signed 32-bit field, and zero channels would divide by zero below.
      formatValid = channels != 0 && rate >= 1 && rate <= 2147483647u;
    } else if (std::memcmp(header, "data", 4) == 0 && formatValid) {
      // Rounds down to whole frames: 11 bytes of stereo are 5 samples, 2 frames, so 4 samples are
      // kept.
      const std::size_t count = chunkSize / 2 / channels * channels;
      if (count == 0) return false;
      pcm.sampleRate = static_cast<std::int32_t>(rate);
      pcm.channels = channels;
      pcm.samples.resize(count);
      for (std::size_t i = 0; i < count; ++i)
        pcm.samples[i] = static_cast<std::int16_t>(le16(body + 2 * i));
      return true;
    }
    // Another whole chunk header must follow this chunk and its pad byte.
    const std::size_t next = pos + 8 + chunkSize + (chunkSize & 1);
    // The first test guards the second, whose unsigned subtraction would wrap if next lay past the
    // end.
    if (next > size || size - next < 8) return false;
    pos = next;
  }
}

std::shared_ptr<const Pcm> loadCountingVoice() {
  // Initialised once even with several callers; a failed parse is kept as null too, so it is
  // logged once.
  static const std::shared_ptr<const Pcm> voice = []() -> std::shared_ptr<const Pcm> {
    const std::span<const std::uint8_t> image = countingVoiceWav();
    auto pcm = std::make_shared<Pcm>();
    if (!parseWav16(image.data(), image.size(), *pcm)) {
      logLine("error", "synthetic audio: embedded counting voice is not 16-bit PCM WAV");
      return nullptr;
    }
    return pcm;
  }();
  return voice;
}

std::shared_ptr<const Pcm> lofiSongPcm() {
  static std::mutex mutex;
  static std::weak_ptr<const Pcm> shared;
  // Held while rendering, so callers arriving together wait and share one song instead of each
  // rendering their own.
  std::lock_guard<std::mutex> lock(mutex);
  if (auto song = shared.lock()) return song;
  // Rendered again once every source that played it is gone: 11.5 MB is
  // not worth keeping for nobody.
  try {
    auto song = std::make_shared<const Pcm>(Pcm{kLofiRate, 2, renderLofiSong()});
    shared = song;
    return song;
  } catch (const std::exception& e) {
    // Out of memory or threads: the source goes without its programme.
    logLine("error", std::string("synthetic audio: cannot render the lo-fi song: ") + e.what());
    // The weak pointer is left as it was, so the next call tries again.
    return nullptr;
  }
}

std::unique_ptr<IAudioSource> makeSyntheticAudio(const std::string& key) {
  std::shared_ptr<const Pcm> pcm;
  if (key == "count") {
    pcm = loadCountingVoice();
  } else if (key == "lofi") {
    pcm = lofiSongPcm();
  }
  // An unknown key and a failed build both end here; the source reads through its pointer
  // unchecked and must not get null.
  if (!pcm) return nullptr;
  return std::make_unique<LoopingPcmSource>(std::move(pcm));
}

std::string syntheticAudioLabel(const std::string& key) {
  return key == "lofi" ? "Lo-fi song" : "Counting voice";
}

}  // namespace halvit
