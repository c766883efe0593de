#pragma once
// Proving that this machine decodes a video file: its first frame decoded to
// tight 32-bit BGRA, turned upright as the file asks, and the audio tried as
// 16-bit PCM. The decode with a deadline runs on a worker thread because a
// decoder or a slow file can block for good.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/media_reader.h"

namespace halvit {

// The decode itself, on the calling thread. `interrupt`, when set, is asked
// while the reader waits on the file and between reads; true gives up.
bool decodeFirstFrame(const std::string& path, bool checkAudio, bool& audioDecodable,
                      std::vector<std::uint8_t>& bgra, int& width, int& height,
                      const std::function<bool()>& interrupt = {});

// The first frame within `limit`, through the process's workers. `hung` is
// set when no answer came in time: then `audioDecodable` is false and the
// frame outputs are untouched.
bool decodeFirstFrameWithin(const std::string& path, bool checkAudio, bool& audioDecodable,
                            std::vector<std::uint8_t>& bgra, int& width, int& height,
                            std::chrono::milliseconds limit, bool& hung);

// The preview of a file whose bitstream is passed through: the first frame
// with its longer side at most 256 pixels, without the audio test or a time
// limit (the file capture runs it on a thread of its own).
bool decodePreviewFrame(const std::string& path, std::vector<std::uint8_t>& bgra, int& width,
                        int& height);

// The decoder the reader uses for `stream`: its name " in " the library that
// holds it; empty when the stream has no decoder.
std::string describeVideoDecoder(const os::MediaReader& reader, int stream);

// The workers behind `decodeFirstFrameWithin`. A worker that misses its
// deadline is left running (nothing can cancel a decoder from outside), but it
// is bounded: its file answers "hung" at once until the worker ends, and
// while `maxStuck` workers are stuck no further one is started: another file
// is then not tried at all (`notTried`), which says nothing about its own
// decoder. Thread-safe.
class FirstFrameWorkers {
 public:
  using Decode = std::function<bool(const std::string& path, bool checkAudio,
                                    bool& audioDecodable, std::vector<std::uint8_t>& bgra,
                                    int& width, int& height,
                                    const std::function<bool()>& interrupt)>;
  // Runs the body on a new thread; throws std::system_error when none starts.
  using StartThread = std::function<void(std::function<void()> body)>;

  FirstFrameWorkers(Decode decode, int maxStuck, StartThread startThread = {});
  ~FirstFrameWorkers();

  static FirstFrameWorkers& process();

  bool decodeWithin(const std::string& path, bool checkAudio, bool& audioDecodable,
                    std::vector<std::uint8_t>& bgra, int& width, int& height,
                    std::chrono::milliseconds limit, bool& hung, bool* notTried = nullptr);

  // Workers that missed their deadline and have not ended yet.
  int stuckWorkers() const;

 private:
  struct Registry;
  Decode decode_;
  int maxStuck_;
  StartThread startThread_;
  std::shared_ptr<Registry> registry_;
};

}  // namespace halvit
