#pragma once
// What one streamed source captures (SourceOptions) and where and how it is
// streamed (TransportConfig). Plain copyable values: no owned pointers, locks
// or threads.
#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture.h"

namespace halvit {

// SourceOptions::kind. A kind-3 source with a non-empty file path is a video
// file; any value outside 0..3 makes a display capture.
enum SourceKind : int {
  kSourceDisplay = 0,
  kSourceWindow = 1,
  kSourceDevice = 2,
  kSourceSynthetic = 3,
};

// A crop rectangle in source pixels; a width or height of 0 means the whole source.
struct CropRegion {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

struct SourceOptions {
  int kind = kSourceDisplay;
  int displayIndex = 0;
  std::uint64_t hwnd = 0;  // X11 window id of a window source
  std::string deviceId;
  DeviceMode deviceMode{0, 0, 0, {}, {}};
  std::string audioSource;  // "wasapi:<endpoint id>" gives a device source that audio
  int fps = 30;
  bool cursor = true;
  bool audio = true;
  int maxBitrateKbps = 0;
  int maxFps = 0;
  std::string codec;
  std::string encoder;
  CropRegion region;
  int refWidth = 0;
  int refHeight = 0;
  int syntheticIndex = 0;
  int syntheticWidth = 1920;
  int syntheticHeight = 1080;
  std::string syntheticAudio;
  std::string file;
  bool fileAudio = true;  // a file's own sound goes with its pictures
  bool passthrough = false;
  int fileKbps = 0;
  bool linkFallback = false;
  int linkKbps = 0;
  std::string label;
};

// One ICE server: the URL alone, with user name and credential when not empty.
struct IceServerConfig {
  std::string url;
  std::string username;
  std::string credential;
};

// Used when the wall's configuration names no ICE server.
inline constexpr char kDefaultStunServerUrl[] = "stun:stun.l.google.com:19302";

struct TransportConfig {
  std::string signalHost = "127.0.0.1";
  int signalPort = 8080;
  std::string signalPath = "/signal";
  bool useTls = false;
  std::string clientId;
  std::string clientLabel;
  std::string token;  // the session token; never logged
  // The certificate TLS signaling must show, the one kept for the wall the
  // token is for (hex); empty: the host's pin alone decides.
  std::string certSha256;
  std::string streamId;
  std::string streamLabel;
  std::string sourceType = "screen";
  std::string codec;
  bool codecLocked = false;
  std::string encoderPreference;
  bool passthrough = false;
  int passthroughBitrateBps = 0;
  bool linkFallback = false;
  std::string defaultIceServerUrl = kDefaultStunServerUrl;
  std::vector<IceServerConfig> iceServers;
};

// "window" for kind 1, "camera" for kind 2, "screen" for every other kind.
std::string sourceTypeForKind(int kind);

// A kind-3 source with a file path and passthrough set.
bool isPassthroughFile(const SourceOptions& options);

// "av1" or "h264" for a passthrough file (exactly "av1" selects AV1), empty
// for every other source.
std::string passthroughCodecFor(const SourceOptions& options);

// What a source session adds to its owner's configuration: stream id, label,
// source type, the passthrough fields of a passthrough file and the
// link-fallback flag.
void completeTransportConfig(TransportConfig& config, const SourceOptions& options,
                             const std::string& streamId);

}  // namespace halvit
