#pragma once
// What probing one video file found: what it holds, whether this machine can
// decode it, and every reason why it cannot go to the wall unchanged.
#include <cstdint>
#include <string>
#include <vector>

namespace halvit {

struct VideoFileProbe {
  bool ok = false;           // the file can be streamed (passthrough or live encode)
  std::string error;         // why not, set only when `ok` is false
  std::string reasonCode;    // "unreadable", "no_video", "no_decoder", "h264_profile", "decoder_hung"
  std::string path;
  std::string fileName;
  std::string container;
  std::int64_t fileSizeBytes = 0;
  std::int64_t durationMs = 0;
  int overallKbps = 0;
  std::string videoCodec;
  std::string videoCodecId;  // empty for codecs outside the known table
  std::string profile;       // H.264 and AV1 only
  std::string level;
  int width = 0;             // stored (unrotated) frame size
  int height = 0;
  double fps = 0;
  int videoKbps = 0;
  bool interlaced = false;
  bool bFrames = false;
  double keyframeIntervalSec = 0;
  bool keyframeAtLeast = false;  // no second keyframe was seen: the interval is a lower bound
  // No frame shown is a keyframe (an edit list hides the only ones): there
  // is no spacing to give, and `keyframeIntervalSec` is 0.
  bool noKeyframeShown = false;
  int rotation = 0;          // clockwise degrees the file asks for
  bool mirrored = false;     // and then shown mirrored left to right
  bool videoDecodable = false;
  bool hasAudio = false;
  std::string audioCodec;
  int sampleRate = 0;
  int channels = 0;
  int audioKbps = 0;
  bool audioDecodable = false;
  // Which track of its kind plays, counted from 1 in file order, and how
  // many tracks of that kind the file has (0 and 0 without any).
  int videoTrack = 0;
  int videoTracks = 0;
  int audioTrack = 0;
  int audioTracks = 0;
  bool passthrough = false;
  std::vector<std::string> issues;
  std::vector<std::string> warnings;
  std::string poster;        // base64 JPEG of the first frame; empty when not decoded
};

// "passthrough", "live encode" or "unusable".
std::string videoFileVerdict(const VideoFileProbe& probe);

}  // namespace halvit
