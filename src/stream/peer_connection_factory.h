#pragma once
// The WebRTC library's three threads and a peer-connection factory over them
// with this program's codecs: Opus (stereo, no echo cancellation or other
// voice processing in the way), G.722 and G.711 for audio; the given video
// encoder and decoder factories. Shared by the transport and the test wall.
//
// Includes libwebrtc headers: include only in .cc files.
#include <memory>
#include <string>

#include "api/audio/audio_mixer.h"
#include "api/packet_socket_factory.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_factory.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/thread.h"

namespace halvit {

struct PeerConnectionFactoryOptions {
  std::unique_ptr<webrtc::VideoEncoderFactory> videoEncoders;  // null: none
  std::unique_ptr<webrtc::VideoDecoderFactory> videoDecoders;  // null: none
  // Null: a device module that opens nothing of the machine.
  rtc::scoped_refptr<webrtc::AudioDeviceModule> audioDevice;
  // Candidates on 127.0.0.1 only (the library's own network list skips
  // loopback, so a peer on this machine could not be reached otherwise).
  bool loopbackOnly = false;
  // Null: the library's own sockets on the network thread's socket server.
  std::unique_ptr<rtc::PacketSocketFactory> packetSockets;
  std::string threadPrefix = "pc";
};

class PeerConnectionThreads {
 public:
  PeerConnectionThreads() = default;
  ~PeerConnectionThreads() { stop(); }
  PeerConnectionThreads(const PeerConnectionThreads&) = delete;
  PeerConnectionThreads& operator=(const PeerConnectionThreads&) = delete;

  // Network (with a socket server), worker and signaling, started in that order.
  void start(const std::string& prefix);
  // Each quits and joins, in the same order; the objects stay.
  void stop();

  std::unique_ptr<rtc::Thread> network;
  std::unique_ptr<rtc::Thread> worker;
  std::unique_ptr<rtc::Thread> signaling;
};

// The library's task queues, never on real-time threads: what every WebRTC
// object of this program runs on.
std::unique_ptr<webrtc::TaskQueueFactory> makeTaskQueueFactory(
    const webrtc::FieldTrialsView* trials = nullptr);

// Null when the library refuses. `threads` must be started.
rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> makePeerConnectionFactory(
    PeerConnectionThreads& threads, PeerConnectionFactoryOptions options);

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(const std::string& host);

}  // namespace halvit
