#pragma once
// The test wall's media side: answers each source connection's offers with
// a receive-only libwebrtc peer connection on loopback, trickles its
// candidates back through the wall's signaling, and counts what arrives:
// decoded video frames per codec (VP8, VP9 and H.264 by the library, AV1 by
// dav1d), the picture size, decoded audio (channels, whether it is silent)
// and audio packets. Each signaling connection (one per streamed source)
// gets a peer connection of its own, and everything sent for it goes back
// on that connection; a renegotiation offer on the same connection is
// answered on the same peer connection. A connection that ends takes its
// peer connection with it, except the latest one, which stays until a newer
// offer (the client reconnected) takes its place: the statistics below and
// the key-frame request are of the latest.
//
// It reads the wall's recorded messages from a thread of its own, so the
// wall needs no hooks. Any thread may call any member.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wall/test_wall.h"

namespace halvit::test {

struct ReceivedMedia {
  int offers = 0;                           // offers answered
  int peerConnections = 0;                  // peer connections made
  bool connected = false;                   // the latest one is connected
  long long videoFrames = 0;                // decoded, all peer connections
  std::map<std::string, long long> framesPerCodec;
  std::string lastCodec;                    // the codec of the latest decoded frame
  int width = 0;                            // of the latest decoded frame
  int height = 0;
  long long audioFrames = 0;                // 10 ms blocks of decoded audio
  int audioChannels = 0;
  int audioPeak = 0;                        // largest absolute sample seen
};

class WebRtcAnswerer {
 public:
  struct Options {
    // Neither sends its own candidates nor uses the client's: ICE cannot
    // complete (the client's liveness rule must act).
    bool withholdCandidates = false;
    // Sends the answer only once its own candidates are gathered and sent,
    // so they reach the client before the answer.
    bool candidatesBeforeAnswer = false;
    // Adds none of the client's candidates: only the client's checks
    // towards the wall's candidates can connect.
    bool ignoreClientCandidates = false;
    // Ask for stereo Opus in the answer.
    bool stereo = true;
    // Video codecs the wall decodes ("VP8", "AV1", ...); empty: every one it
    // can. A wall with a chosen set answers without RED and ULPFEC.
    std::vector<std::string> videoCodecs;
    // Every decoded picture's luma plane, on the library's decoding thread.
    std::function<void(const std::uint8_t* y, int stride, int width, int height)> onLuma;
    // Every decoded 10 ms block of 16-bit audio, interleaved, on the library's thread.
    std::function<void(const std::int16_t* samples, std::size_t channels, std::size_t frames)>
        onAudio;
  };

  explicit WebRtcAnswerer(TestWall& wall);
  WebRtcAnswerer(TestWall& wall, Options options);
  ~WebRtcAnswerer();
  WebRtcAnswerer(const WebRtcAnswerer&) = delete;
  WebRtcAnswerer& operator=(const WebRtcAnswerer&) = delete;

  void setWithholdCandidates(bool withhold);
  // Drops this share (0..100) of the media packets arriving at the wall
  // (RTP only: ICE, DTLS and RTCP pass), so the client sees NACKs and loss.
  void setDropPercent(int percent);
  // Asks the client for a keyframe (a PLI) on the latest video track.
  void requestKeyFrame();
  // Forgets the loudest audio sample seen so far.
  void resetAudioPeak();

  ReceivedMedia media() const;
  bool waitFor(const std::function<bool(const ReceivedMedia&)>& ready,
               std::chrono::milliseconds timeout) const;
  // Audio RTP packets received on the latest peer connection (from its statistics).
  long long audioPacketsReceived();
  // Video received on the latest peer connection, from its statistics.
  struct VideoReceived {
    long long bytes = 0;          // RTP payload bytes
    long long framesDecoded = 0;
    long long qpSum = -1;         // over framesDecoded; -1: the decoder gives none
  };
  VideoReceived videoReceived();
  // The latest offer and answer texts.
  std::string lastOffer() const;
  std::string lastAnswer() const;
  // Stops reading the wall and closes every peer connection.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvit::test
