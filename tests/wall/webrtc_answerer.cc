/*
 * Plays the receiving end of WebRTC streams for tests: it answers the offers that reach a
 * TestWall, then counts and samples the media that comes in. A reader thread polls the wall's
 * messages and keeps one peer connection per signaling connection, while WebRTC's own threads
 * report candidates, tracks, pictures and sound into state shared under one mutex. The public
 * methods copy from that state or ask the latest stream for statistics. Wrappers around the
 * decoders and UDP sockets count pictures per codec and lose RTP on request. Teardown joins the
 * reader first and stops the WebRTC threads last.
 */
#include "wall/webrtc_answerer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "modules/audio_device/include/test_audio_device.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "rtc_base/async_packet_socket.h"
#include "encode/video_decoder_factory.h"
#include "stream/peer_connection_factory.h"

namespace halvit::test {

namespace {

using namespace std::chrono_literals;

// Counts, per codec, the pictures a decoder delivers.
class CountingDecoder final : public webrtc::VideoDecoder,
                              private webrtc::DecodedImageCallback {
 public:
  CountingDecoder(std::unique_ptr<webrtc::VideoDecoder> inner, std::string codec,
                  std::function<void(const std::string&, const webrtc::VideoFrame&)> onDecoded)
      : inner_(std::move(inner)), codec_(std::move(codec)), onDecoded_(std::move(onDecoded)) {}
  bool Configure(const Settings& settings) override { return inner_->Configure(settings); }
  int32_t Decode(const webrtc::EncodedImage& image, bool missing, int64_t renderMs) override {
    return inner_->Decode(image, missing, renderMs);
  }
  // The inner decoder is given this object as its callback, so each picture passes through a
  // Decoded overload here before it goes on to outer_. A null callback is passed on as null, which
  // unregisters this object as well.
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override {
    outer_ = callback;
    return inner_->RegisterDecodeCompleteCallback(callback ? this : nullptr);
  }
  int32_t Release() override { return inner_->Release(); }
  DecoderInfo GetDecoderInfo() const override { return inner_->GetDecoderInfo(); }
  const char* ImplementationName() const override { return inner_->ImplementationName(); }

 private:
  // All three overloads are overridden because a decoder may report through whichever it likes.
  // Each one counts and then calls the same overload on outer_, so a picture is counted once and
  // its decode time and QP are not lost on the way.
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    onDecoded_(codec_, frame);
    return outer_ ? outer_->Decoded(frame) : 0;
  }
  int32_t Decoded(webrtc::VideoFrame& frame, int64_t decodeMs) override {
    onDecoded_(codec_, frame);
    return outer_ ? outer_->Decoded(frame, decodeMs) : 0;
  }
  void Decoded(webrtc::VideoFrame& frame, absl::optional<int32_t> decodeMs,
               absl::optional<uint8_t> qp) override {
    onDecoded_(codec_, frame);
    if (outer_) outer_->Decoded(frame, decodeMs, qp);
  }

  std::unique_ptr<webrtc::VideoDecoder> inner_;
  std::string codec_;
  std::function<void(const std::string&, const webrtc::VideoFrame&)> onDecoded_;
  webrtc::DecodedImageCallback* outer_ = nullptr;
};

// Limits what the wall can negotiate by filtering the advertised formats, and wraps each decoder
// it creates so that its pictures are counted under the format's name.
class WallDecoderFactory final : public webrtc::VideoDecoderFactory {
 public:
  WallDecoderFactory(std::vector<std::string> only,
                     std::function<void(const std::string&, const webrtc::VideoFrame&)> onDecoded)
      : only_(std::move(only)), onDecoded_(std::move(onDecoded)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    auto all = decoders_->GetSupportedFormats();
    std::vector<webrtc::SdpVideoFormat> formats;
    for (auto& f : all) {
      // An empty list allows every format. The match is on the exact name, so one entry such as
      // "H264" keeps all the H264 profiles that the inner factory lists.
      if (only_.empty() || std::find(only_.begin(), only_.end(), f.name) != only_.end()) {
        formats.push_back(std::move(f));
      }
    }
    return formats;
  }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(
      const webrtc::SdpVideoFormat& format) override {
    // The only_ list is not checked here: it works through GetSupportedFormats, which decides what
    // the answer can agree to.
    std::unique_ptr<webrtc::VideoDecoder> decoder = decoders_->CreateVideoDecoder(format);
    if (!decoder) return nullptr;
    return std::make_unique<CountingDecoder>(std::move(decoder), format.name, onDecoded_);
  }

 private:
  std::unique_ptr<webrtc::VideoDecoderFactory> decoders_ = makeVideoDecoderFactory();
  std::vector<std::string> only_;
  std::function<void(const std::string&, const webrtc::VideoFrame&)> onDecoded_;
};

// ---- Observers ----

class SdpObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  std::promise<std::unique_ptr<webrtc::SessionDescriptionInterface>> result;
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    result.set_value(std::unique_ptr<webrtc::SessionDescriptionInterface>(desc));
  }
  void OnFailure(webrtc::RTCError) override { result.set_value(nullptr); }
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  std::promise<bool> result;
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    result.set_value(error.ok());
  }
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  std::promise<bool> result;
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    result.set_value(error.ok());
  }
};

// Passes on a counted reference to the report, so the waiting caller can read it after the
// callback has returned.
class StatsObserver : public webrtc::RTCStatsCollectorCallback {
 public:
  std::promise<rtc::scoped_refptr<const webrtc::RTCStatsReport>> result;
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    result.set_value(report);
  }
};

// Asks the sender for stereo by extending the Opus fmtp line. With "a=rtpmap:111 opus/48000/2" the
// payload type is "111", and "a=fmtp:111 minptime=10" becomes "a=fmtp:111 minptime=10;stereo=1".
// Text without Opus, without an fmtp line for it, or with stereo already set comes back unchanged.
std::string withStereo(const std::string& sdp) {
  const std::size_t at = sdp.find(" opus/48000/2");
  if (at == std::string::npos) return sdp;
  const std::size_t start = sdp.rfind("a=rtpmap:", at);
  if (start == std::string::npos) return sdp;
  // The 9 is the length of "a=rtpmap:", so what remains up to the space before "opus" is the
  // payload type.
  const std::string pt = sdp.substr(start + 9, at - start - 9);
  const std::size_t fmtp = sdp.find("a=fmtp:" + pt + " ");
  if (fmtp == std::string::npos) return sdp;
  const std::size_t end = sdp.find("\r\n", fmtp);
  if (sdp.substr(fmtp, end - fmtp).find("stereo=1") != std::string::npos) return sdp;
  std::string out = sdp;
  out.insert(end, ";stereo=1");
  return out;
}

// Copies the SDP line by line without its candidate and end-of-candidates lines. Each line keeps
// its own CRLF, so the remaining text is byte for byte the same, even when the last line has no
// line ending.
std::string withoutCandidates(const std::string& sdp) {
  std::string out;
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t end = sdp.find("\r\n", at);
    end = end == std::string::npos ? sdp.size() : end + 2;
    const std::string line = sdp.substr(at, end - at);
    if (line.rfind("a=candidate", 0) != 0 && line.rfind("a=end-of-candidates", 0) != 0) {
      out += line;
    }
    at = end;
  }
  return out;
}

// The answer without RED and ULPFEC (and RED's retransmission format). This
// library makes the receive stream for the offer's signalled SSRC before the
// answer, with the wall's own default payload types; when the answer leaves
// the media codec's payload type as it was, the stream is kept and never
// learns the negotiated RED type, so every RED packet (how VP8 travels once
// RED is agreed) is dropped unseen. A wall that decodes a chosen set of
// codecs has defaults unlike the offer's, so it agrees to no RED at all.
std::string withoutRedAndUlpfec(const std::string& sdp) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < sdp.size();) {
    std::size_t end = sdp.find("\r\n", at);
    end = end == std::string::npos ? sdp.size() : end + 2;
    lines.push_back(sdp.substr(at, end - at));
    at = end;
  }
  // "a=rtpmap:<pt> <name>/..." and "a=fmtp:<pt> apt=<pt>".
  auto payloadOf = [](const std::string& line, const char* prefix) -> std::string {
    if (line.rfind(prefix, 0) != 0) return {};
    const std::size_t start = std::strlen(prefix);
    const std::size_t space = line.find(' ', start);
    return space == std::string::npos ? std::string{} : line.substr(start, space - start);
  };
  // Payload types to remove, gathered in two passes: first RED and ULPFEC by their rtpmap names,
  // then the retransmission formats that point at them. The second pass needs the first to be
  // complete, since an fmtp line may come before the rtpmap it refers to.
  std::set<std::string> dropped;
  for (const auto& line : lines) {
    const std::string pt = payloadOf(line, "a=rtpmap:");
    if (!pt.empty() && (line.find(" red/", pt.size()) != std::string::npos ||
                        line.find(" ulpfec/", pt.size()) != std::string::npos)) {
      dropped.insert(pt);
    }
  }
  if (dropped.empty()) return sdp;
  for (const auto& line : lines) {
    const std::string pt = payloadOf(line, "a=fmtp:");
    const std::size_t apt = line.find(" apt=");
    if (pt.empty() || apt == std::string::npos) continue;
    // The rest of the line after " apt=" is the payload type being retransmitted, once its line
    // ending is trimmed. If 116 is RED, "a=fmtp:117 apt=116" adds 117 to the set.
    std::string target = line.substr(apt + 5);
    while (!target.empty() && (target.back() == '\r' || target.back() == '\n')) target.pop_back();
    if (dropped.count(target)) dropped.insert(pt);
  }
  std::string out;
  for (const auto& line : lines) {
    if (line.rfind("m=video ", 0) == 0) {
      // "m=video <port> <proto> <pt> <pt> ...": keep the first three fields.
      std::string body = line.substr(0, line.find("\r\n"));
      std::istringstream fields(body);
      std::string field, kept;
      for (int i = 0; fields >> field; ++i) {
        if (i >= 4 && dropped.count(field)) continue;
        kept += (kept.empty() ? "" : " ") + field;
      }
      out += kept + "\r\n";
      continue;
    }
    // Attribute lines that name a payload type are matched by that type. Other lines give an empty
    // string and are kept, and so is "a=rtcp-fb:* ...", whose "*" is never in the set.
    const std::string pt = [&] {
      for (const char* prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
        std::string found = payloadOf(line, prefix);
        if (!found.empty()) return found;
      }
      return std::string{};
    }();
    if (!pt.empty() && dropped.count(pt)) continue;
    out += line;
  }
  return out;
}

// A UDP socket that loses a share of the RTP packets it receives.
class LossyUdpSocket final : public rtc::AsyncPacketSocket {
 public:
  // Takes ownership of inner and subscribes to its events. Each is raised again with this wrapper
  // as the sender, because the code above knows only the wrapper and would not recognise the inner
  // socket.
  LossyUdpSocket(rtc::AsyncPacketSocket* inner, std::shared_ptr<std::atomic<int>> dropPercent)
      : inner_(inner), dropPercent_(std::move(dropPercent)) {
    inner_->SignalReadPacket.connect(this, &LossyUdpSocket::onRead);
    inner_->SignalSentPacket.connect(this, &LossyUdpSocket::onSent);
    inner_->SignalReadyToSend.connect(this, &LossyUdpSocket::onReadyToSend);
    inner_->SignalAddressReady.connect(this, &LossyUdpSocket::onAddressReady);
    inner_->SignalConnect.connect(this, &LossyUdpSocket::onConnect);
    inner_->SubscribeClose(this, [this](rtc::AsyncPacketSocket*, int error) {
      SignalClose(this, error);
    });
  }
  // The close callback captures this, so it is removed while inner_ still exists; members are
  // destroyed only after this body has run.
  ~LossyUdpSocket() override { inner_->UnsubscribeClose(this); }
  rtc::SocketAddress GetLocalAddress() const override { return inner_->GetLocalAddress(); }
  rtc::SocketAddress GetRemoteAddress() const override { return inner_->GetRemoteAddress(); }
  int Send(const void* data, size_t size, const rtc::PacketOptions& options) override {
    return inner_->Send(data, size, options);
  }
  int SendTo(const void* data, size_t size, const rtc::SocketAddress& to,
             const rtc::PacketOptions& options) override {
    return inner_->SendTo(data, size, to, options);
  }
  int Close() override { return inner_->Close(); }
  State GetState() const override { return inner_->GetState(); }
  int GetOption(rtc::Socket::Option option, int* value) override {
    return inner_->GetOption(option, value);
  }
  int SetOption(rtc::Socket::Option option, int value) override {
    return inner_->SetOption(option, value);
  }
  int GetError() const override { return inner_->GetError(); }
  void SetError(int error) override { inner_->SetError(error); }

 private:
  // Tells RTP from the other traffic that shares the port. The top two bits must be 10 (version
  // 2), which rules out STUN and DTLS, and a second byte of 192 to 223 marks RTCP. A first byte of
  // 0x90 with a second byte of 96 is RTP; 0x80 with 200 is an RTCP sender report. Sparing the rest
  // lets ICE, the handshake and feedback work at a high loss rate.
  static bool isRtp(const char* data, size_t size) {
    if (size < 2) return false;
    const auto first = static_cast<std::uint8_t>(data[0]);
    const auto type = static_cast<std::uint8_t>(data[1]);
    return (first & 0xC0) == 0x80 && !(type >= 192 && type <= 223);  // not RTCP
  }
  void onRead(rtc::AsyncPacketSocket*, const char* data, size_t size,
              const rtc::SocketAddress& from, const int64_t& time) {
    const int percent = dropPercent_->load();
    if (percent > 0 && isRtp(data, size)) {
      // A linear congruential step, drawn only for RTP while loss is switched on. The upper bits
      // are used because the low bits of such a generator repeat after a short period. The draw is
      // 0 to 99, so at 40 percent a draw of 39 loses the packet and 40 lets it through; 100 loses
      // them all.
      seed_ = seed_ * 1664525u + 1013904223u;
      if (static_cast<int>((seed_ >> 16) % 100) < percent) return;
    }
    SignalReadPacket(this, data, size, from, time);
  }
  void onSent(rtc::AsyncPacketSocket*, const rtc::SentPacket& packet) {
    SignalSentPacket(this, packet);
  }
  void onReadyToSend(rtc::AsyncPacketSocket*) { SignalReadyToSend(this); }
  void onAddressReady(rtc::AsyncPacketSocket*, const rtc::SocketAddress& address) {
    SignalAddressReady(this, address);
  }
  void onConnect(rtc::AsyncPacketSocket*) { SignalConnect(this); }

  std::unique_ptr<rtc::AsyncPacketSocket> inner_;
  std::shared_ptr<std::atomic<int>> dropPercent_;
  // The fixed start gives every socket the same sequence of draws, so the pattern of losses
  // depends only on the RTP packets that arrive and the percentage at the time.
  std::uint32_t seed_ = 2463534242u;
};

// Wraps UDP sockets only. TCP sockets and DNS resolvers come straight from the basic factory, so
// media over TCP would see no loss.
class LossySocketFactory final : public rtc::PacketSocketFactory {
 public:
  LossySocketFactory(rtc::SocketFactory* sockets, std::shared_ptr<std::atomic<int>> dropPercent)
      : basic_(sockets), dropPercent_(std::move(dropPercent)) {}
  rtc::AsyncPacketSocket* CreateUdpSocket(const rtc::SocketAddress& address, uint16_t minPort,
                                          uint16_t maxPort) override {
    rtc::AsyncPacketSocket* inner = basic_.CreateUdpSocket(address, minPort, maxPort);
    // The wrapper owns the inner socket, and the caller owns the wrapper. A failed creation stays
    // null, which callers of this interface expect.
    return inner ? new LossyUdpSocket(inner, dropPercent_) : nullptr;
  }
  rtc::AsyncListenSocket* CreateServerTcpSocket(const rtc::SocketAddress& address,
                                                uint16_t minPort, uint16_t maxPort,
                                                int opts) override {
    return basic_.CreateServerTcpSocket(address, minPort, maxPort, opts);
  }
  rtc::AsyncPacketSocket* CreateClientTcpSocket(const rtc::SocketAddress& local,
                                                const rtc::SocketAddress& remote,
                                                const rtc::ProxyInfo& proxy,
                                                const std::string& agent,
                                                const rtc::PacketSocketTcpOptions& tcp) override {
    return basic_.CreateClientTcpSocket(local, remote, proxy, agent, tcp);
  }
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> CreateAsyncDnsResolver() override {
    return basic_.CreateAsyncDnsResolver();
  }

 private:
  rtc::BasicPacketSocketFactory basic_;
  std::shared_ptr<std::atomic<int>> dropPercent_;
};

// The observer of one stream's peer connection: its events carry the wall
// connection the stream came on.
class StreamObserver final : public webrtc::PeerConnectionObserver {
 public:
  // All three must be set before the observer is given to a peer connection: the overrides below
  // call them without a check, and an empty std::function throws.
  std::function<void(const webrtc::IceCandidateInterface*)> onCandidate;
  std::function<void(webrtc::PeerConnectionInterface::PeerConnectionState)> onConnection;
  std::function<void(rtc::scoped_refptr<webrtc::RtpTransceiverInterface>)> onTrack;

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    onCandidate(candidate);
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    onConnection(state);
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    onTrack(std::move(transceiver));
  }
};

}  // namespace

// Holds all the state and is itself the video and audio sink of every stream. The reader thread,
// WebRTC's threads and the test's own thread all come here. The mutex is not recursive and
// WebRTC's callbacks take it, so blocking calls into a peer connection are made with it released.
// The options are set once in the constructor and then read without a lock.
struct WebRtcAnswerer::Impl : rtc::VideoSinkInterface<webrtc::VideoFrame>,
                              webrtc::AudioTrackSinkInterface {
  struct Stream {
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
    std::unique_ptr<StreamObserver> observer;  // outlives the closed connection
  };

  Impl(TestWall& w, Options o) : wall(w), options(o) {
    withhold = options.withholdCandidates;
    threads.start("wall-pc");
    taskQueues = halvit::makeTaskQueueFactory();
    halvit::PeerConnectionFactoryOptions factoryOptions;
    factoryOptions.loopbackOnly = true;
    // The sockets run on the network thread's socket server. They share the dropPercent counter
    // rather than copy its value, so setDropPercent also affects sockets that are already open.
    factoryOptions.packetSockets =
        std::make_unique<LossySocketFactory>(threads.network->socketserver(), dropPercent);
    factoryOptions.threadPrefix = "wall-pc";
    factoryOptions.videoDecoders = std::make_unique<WallDecoderFactory>(
        options.videoCodecs, [this](const std::string& codec, const webrtc::VideoFrame&) {
          // Runs on whichever thread delivers the decoded picture, so the counters need the lock.
          std::lock_guard<std::mutex> lock(mutex);
          ++media.framesPerCodec[codec];
          media.lastCodec = codec;
        });
    // Renders (and discards) the received audio, so the track's sink sees it.
    factoryOptions.audioDevice = webrtc::TestAudioDeviceModule::Create(
        taskQueues.get(), webrtc::TestAudioDeviceModule::CreatePulsedNoiseCapturer(1, 48000, 2),
        webrtc::TestAudioDeviceModule::CreateDiscardRenderer(48000, 2));
    factory = halvit::makePeerConnectionFactory(threads, std::move(factoryOptions));
    // Started last, because the first offer it reads already needs the factory and the threads.
    reader = std::thread([this] { readLoop(); });
  }

  ~Impl() override { stop(); }

  // Ends everything in dependency order, and is reached from stop(), the destructor of
  // WebRtcAnswerer and ~Impl. The exchange lets only the first call do the work; a later one
  // returns at once.
  void stop() {
    if (stopping.exchange(true)) return;
    // Joined before the streams are taken away, so that no offer can add another. The join may
    // take a while if answer() is in one of its waits.
    if (reader.joinable()) reader.join();
    std::map<int, Stream> all;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Moved out so that Close runs without the mutex. Close waits for the signaling thread,
      // where connectionChanged may itself be waiting for the mutex.
      all.swap(streams);
      peerConnection = nullptr;
      videoTrack = nullptr;
    }
    // The observers go last: a connection being released may still report.
    for (auto& [connection, stream] : all) {
      stream.pc->Close();
      stream.pc = nullptr;
    }
    // The factory uses the threads, so it is released before they stop.
    factory = nullptr;
    threads.stop();
  }

  // ---- The wall's messages ----

  void readLoop() {
    // How many messages of each connection have been handled. With 2 seen and 5 present, the loop
    // handles indexes 2, 3 and 4. Messages run one at a time and in order, so a candidate that
    // follows its offer finds the stream which that offer created.
    std::map<int, std::size_t> seen;
    while (!stopping) {
      for (const auto& connection : wall.connections()) {
        std::size_t& next = seen[connection.index];
        while (next < connection.messages.size()) {
          handle(connection.index, connection.messages[next++]);
        }
        // Comes after the messages, so an offer that arrived just before the close is still
        // handled. It is repeated on every pass for a closed connection, which costs nothing once
        // the stream has gone.
        if (connection.closedAt) dropStream(connection.index);
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // The stream of a connection that ended is over, as on a wall; the latest
  // one stays for its statistics until a newer stream takes its place.
  void dropStream(int connection) {
    Stream gone;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = streams.find(connection);
      if (it == streams.end() || connection == pcConnection) return;
      gone = std::move(it->second);
      streams.erase(it);
    }
    retire(std::move(gone));
  }

  // Closes a stream's connection but keeps its observer until Impl is destroyed, since late events
  // may still reach it. Call it without the mutex, which it takes itself after Close. An empty
  // Stream is ignored, so answer() can pass one when there was nothing to replace.
  void retire(Stream stream) {
    if (!stream.pc) return;
    stream.pc->Close();
    stream.pc = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    retired.push_back(std::move(stream.observer));
  }

  void handle(int connection, const std::string& text) {
    // With exceptions turned off, bad JSON gives a discarded value. That is not an object, so the
    // message is ignored and the reader thread goes on.
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    const std::string type = message.value("type", "");
    if (type == "offer") {
      answer(connection, message.value("sdp", ""));
    } else if (type == "ice_candidate") {
      if (withhold || options.ignoreClientCandidates) return;
      std::unique_ptr<webrtc::IceCandidateInterface> candidate(webrtc::CreateIceCandidate(
          message.value("sdpMid", ""), message.value("sdpMLineIndex", 0),
          message.value("candidate", ""), nullptr));
      rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
      {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = streams.find(connection);
        if (it != streams.end()) pc = it->second.pc;
      }
      // The candidate is null if its text could not be parsed, and pc is null if no offer has come
      // on this connection. The call is made after the lock is released, because it runs on the
      // signaling thread, whose callbacks take the same mutex.
      if (candidate && pc) pc->AddIceCandidate(candidate.get());
    }
  }

  // Takes one offer through to a sent answer on the reader thread. The first offer on a connection
  // builds its peer connection; later ones renegotiate on the same one. Any failed step or timeout
  // returns without answering, so the client then sees no answer message. Up to four waits of 5
  // seconds can hold back the messages of every other connection.
  void answer(int connection, const std::string& sdp) {
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
    {
      std::lock_guard<std::mutex> lock(mutex);
      lastOfferText = sdp;
      auto it = streams.find(connection);
      if (it != streams.end()) pc = it->second.pc;
    }
    if (!pc) {
      // A connection of its own for each stream: a client streaming several
      // sources offers each on its own signaling connection.
      auto observer = std::make_unique<StreamObserver>();
      observer->onCandidate = [this, connection](const webrtc::IceCandidateInterface* c) {
        sendCandidate(connection, c);
      };
      observer->onConnection = [this, connection](
                                   webrtc::PeerConnectionInterface::PeerConnectionState state) {
        connectionChanged(connection, state);
      };
      observer->onTrack = [this, connection](
                              rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
        trackAdded(connection, std::move(transceiver));
      };
      webrtc::PeerConnectionInterface::RTCConfiguration config;
      config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
      auto created = factory->CreatePeerConnectionOrError(
          config, webrtc::PeerConnectionDependencies(observer.get()));
      if (!created.ok()) return;
      pc = created.MoveValue();
      Stream previous;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // The latest stream, kept for its statistics, goes once its
        // connection has ended (the client reconnected).
        auto latest = streams.find(pcConnection);
        // If connection 0 has closed when 1 makes its first offer, 0 is removed here and retired
        // below. If 0 is still open, both streams run on and only the "latest" role moves to 1.
        if (latest != streams.end() && !wallConnectionLive(pcConnection)) {
          previous = std::move(latest->second);
          streams.erase(latest);
        }
        // Recorded before the remote description is applied, because that step raises OnTrack, and
        // trackAdded compares its connection with pcConnection to decide whose video track to
        // keep.
        streams[connection] = Stream{pc, std::move(observer)};
        peerConnection = pc;
        pcConnection = connection;
        videoTrack = nullptr;
        ++media.peerConnections;
        media.connected = false;
      }
      // Done outside the block above because retire() takes the mutex itself.
      retire(std::move(previous));
    }
    auto offer = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer,
                                                  withhold ? withoutCandidates(sdp) : sdp);
    if (!offer) return;
    // The observer is reference counted and holds the promise, so a completion that comes after
    // the 5 second wait still has a live promise to set. The same holds for the two observers
    // below.
    auto remote = rtc::make_ref_counted<SetRemoteObserver>();
    auto remoteDone = remote->result.get_future();
    pc->SetRemoteDescription(std::move(offer), remote);
    if (remoteDone.wait_for(5s) != std::future_status::ready || !remoteDone.get()) return;
    auto created = rtc::make_ref_counted<SdpObserver>();
    auto createdDone = created->result.get_future();
    pc->CreateAnswer(created.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    if (createdDone.wait_for(5s) != std::future_status::ready) return;
    auto answerDesc = createdDone.get();
    if (!answerDesc) return;
    std::string text;
    answerDesc->ToString(&text);
    // The edits come before SetLocalDescription, so the local connection is set up from the same
    // text that the client receives.
    if (options.stereo) text = withStereo(text);
    if (!options.videoCodecs.empty()) text = withoutRedAndUlpfec(text);
    // A renegotiation answer carries what was gathered: withheld too.
    if (withhold) text = withoutCandidates(text);
    auto local = rtc::make_ref_counted<SetLocalObserver>();
    auto localDone = local->result.get_future();
    pc->SetLocalDescription(webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, text),
                            local);
    if (localDone.wait_for(5s) != std::future_status::ready || !localDone.get()) return;
    if (options.candidatesBeforeAnswer) {
      // Loopback gathering takes milliseconds; OnIceCandidate has sent each one.
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      // Waiting here puts the candidate messages ahead of the answer on the wire. The answer text
      // was fixed before gathering, so candidates found now travel only as their own messages. At
      // the deadline the answer goes out anyway.
      while (pc->ice_gathering_state() !=
                 webrtc::PeerConnectionInterface::kIceGatheringComplete &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Stored before the answer is sent, so a test that reacts to the answer can already read it.
      // The offers counter therefore counts offers that were applied and answered, while
      // lastOfferText is set for every offer received.
      lastAnswerText = text;
      ++media.offers;
    }
    wall.sendTo(connection, nlohmann::json{{"type", "answer"}, {"sdp", text}}.dump());
  }

  // A connection that the wall does not list counts as ended.
  bool wallConnectionLive(int connection) const {
    for (const auto& c : wall.connections())
      if (c.index == connection) return !c.closedAt;
    return false;
  }

  // ---- Each stream's observer (WebRTC signaling thread) ----

  void sendCandidate(int connection, const webrtc::IceCandidateInterface* candidate) {
    if (!candidate || withhold) return;
    std::string line;
    candidate->ToString(&line);
    wall.sendTo(connection, nlohmann::json{{"type", "ice_candidate"},
                             {"candidate", line},
                             {"sdpMid", candidate->sdp_mid()},
                             {"sdpMLineIndex", candidate->sdp_mline_index()}}
                  .dump());
  }
  void connectionChanged(int connection,
                         webrtc::PeerConnectionInterface::PeerConnectionState state) {
    std::lock_guard<std::mutex> lock(mutex);
    // Events from older streams are ignored, so closing a replaced connection cannot clear the
    // flag of the new one.
    if (connection != pcConnection) return;
    media.connected = state == webrtc::PeerConnectionInterface::PeerConnectionState::kConnected;
  }
  void trackAdded(int connection, rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
    auto track = transceiver->receiver()->track();
    if (!track) return;
    if (track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
      {
        // Only the latest stream's track is kept for key-frame requests, but the sink below is
        // attached for every stream, so the frame counters add up all of them. The lock ends
        // before the sink is attached, because OnFrame takes the same mutex.
        std::lock_guard<std::mutex> lock(mutex);
        if (connection == pcConnection)
          videoTrack = rtc::scoped_refptr<webrtc::VideoTrackInterface>(
              static_cast<webrtc::VideoTrackInterface*>(track.get()));
      }
      static_cast<webrtc::VideoTrackInterface*>(track.get())
          ->AddOrUpdateSink(this, rtc::VideoSinkWants());
    } else if (track->kind() == webrtc::MediaStreamTrackInterface::kAudioKind) {
      static_cast<webrtc::AudioTrackInterface*>(track.get())->AddSink(this);
    }
  }

  // ---- Sinks ----

  void OnFrame(const webrtc::VideoFrame& frame) override {
    // The callback runs before the lock is taken, so it may call media() without deadlock. It also
    // runs before the count goes up, so a counted frame has already been through it.
    if (options.onLuma) {
      auto i420 = frame.video_frame_buffer()->ToI420();
      if (i420) options.onLuma(i420->DataY(), i420->StrideY(), i420->width(), i420->height());
    }
    std::lock_guard<std::mutex> lock(mutex);
    ++media.videoFrames;
    media.width = frame.width();
    media.height = frame.height();
  }
  void OnData(const void* data, int bitsPerSample, int, size_t channels, size_t frames) override {
    int peak = 0;
    if (bitsPerSample == 16 && data) {
      const auto* samples = static_cast<const std::int16_t*>(data);
      // The samples are interleaved: 480 frames of 2 channels are 960 values. std::abs works on
      // int here, so -32768 becomes 32768 without overflow. Sound that is not 16 bit leaves the
      // peak at 0 but still counts as a delivery.
      for (size_t i = 0; i < channels * frames; ++i) peak = std::max(peak, std::abs(samples[i]));
      if (options.onAudio) options.onAudio(samples, channels, frames);
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Counts callbacks, not samples; each callback carries a block of frames.
    ++media.audioFrames;
    media.audioChannels = static_cast<int>(channels);
    media.audioPeak = std::max(media.audioPeak, peak);
  }

  TestWall& wall;
  Options options;
  std::atomic<bool> withhold{false};
  std::atomic<bool> stopping{false};
  halvit::PeerConnectionThreads threads;
  std::unique_ptr<webrtc::TaskQueueFactory> taskQueues;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  std::thread reader;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<int, Stream> streams;  // mutex; by wall connection
  std::vector<std::unique_ptr<StreamObserver>> retired;  // mutex; of closed connections
  // The latest stream's: what the statistics and the key-frame request read.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> peerConnection;  // mutex
  rtc::scoped_refptr<webrtc::VideoTrackInterface> videoTrack;          // mutex
  // Shared with the socket factory and each of its sockets, which read it on every packet
  // received.
  std::shared_ptr<std::atomic<int>> dropPercent = std::make_shared<std::atomic<int>>(0);
  // Guarded by the mutex. It is -1 until the first stream, and keeps its value after that
  // connection ends, which is how dropStream knows which stream to spare.
  int pcConnection = -1;
  ReceivedMedia media;
  std::string lastOfferText;
  std::string lastAnswerText;
};

WebRtcAnswerer::WebRtcAnswerer(TestWall& wall) : WebRtcAnswerer(wall, Options{}) {}
WebRtcAnswerer::WebRtcAnswerer(TestWall& wall, Options options)
    : impl_(std::make_unique<Impl>(wall, options)) {}
WebRtcAnswerer::~WebRtcAnswerer() { impl_->stop(); }

// Takes effect from the next message or candidate. Candidates skipped while it was on are not
// stored, so turning it off does not send them.
void WebRtcAnswerer::setWithholdCandidates(bool withhold) { impl_->withhold = withhold; }

// Zero or less lets everything through, and 100 or more loses all the RTP that isRtp recognises.
void WebRtcAnswerer::setDropPercent(int percent) { impl_->dropPercent->store(percent); }

void WebRtcAnswerer::requestKeyFrame() {
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The counted reference keeps the track alive while the request runs without the lock. Before
    // the first video track, or after stop(), the call does nothing.
    track = impl_->videoTrack;
  }
  if (track && track->GetSource()) track->GetSource()->GenerateKeyFrame();
}

// Starts a new measurement: audioPeak otherwise only grows, so an earlier loud passage would hide
// a later silence.
void WebRtcAnswerer::resetAudioPeak() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->media.audioPeak = 0;
}

ReceivedMedia WebRtcAnswerer::media() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->media;
}

// Polls a copy of the counters every 10 ms on the caller's thread. The mutex is free while ready
// runs, so it may call other methods here. The check after the loop catches a change during the
// last sleep, and means that a zero timeout still tests once.
bool WebRtcAnswerer::waitFor(const std::function<bool(const ReceivedMedia&)>& ready,
                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready(media())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready(media());
}

// Sums the packets of the latest stream's incoming audio. Zero can also mean that there is no
// connection or that no report came within 5 seconds. Packets lost by LossyUdpSocket are not
// included, since WebRTC never sees them.
long long WebRtcAnswerer::audioPacketsReceived() {
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    pc = impl_->peerConnection;
  }
  if (!pc) return 0;
  auto observer = rtc::make_ref_counted<StatsObserver>();
  auto done = observer->result.get_future();
  // The report is delivered on the signaling thread, so this must not be called from that thread:
  // the wait would block the delivery it is waiting for.
  pc->GetStats(observer.get());
  if (done.wait_for(5s) != std::future_status::ready) return 0;
  auto report = done.get();
  long long packets = 0;
  for (const auto* in : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    if (in->kind.is_defined() && *in->kind == "audio" && in->packets_received.is_defined()) {
      packets += *in->packets_received;
    }
  }
  return packets;
}

WebRtcAnswerer::VideoReceived WebRtcAnswerer::videoReceived() {
  VideoReceived received;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    pc = impl_->peerConnection;
  }
  if (!pc) return received;
  auto observer = rtc::make_ref_counted<StatsObserver>();
  auto done = observer->result.get_future();
  pc->GetStats(observer.get());
  if (done.wait_for(5s) != std::future_status::ready) return received;
  auto report = done.get();
  for (const auto* in : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    // Fields that the report leaves undefined are skipped instead of read, so a total without data
    // keeps its starting value.
    if (!in->kind.is_defined() || *in->kind != "video") continue;
    if (in->bytes_received.is_defined()) received.bytes += *in->bytes_received;
    if (in->frames_decoded.is_defined()) received.framesDecoded += *in->frames_decoded;
    // A negative total counts as 0 before the addition. If it stood at -1, a first qp_sum of 40
    // gives 40, not 39, while a report without qp_sum leaves it negative.
    if (in->qp_sum.is_defined()) received.qpSum = std::max(received.qpSum, 0LL) + *in->qp_sum;
  }
  return received;
}

// The text as the client sent it, even when candidates are being withheld and the stripped form
// was applied.
std::string WebRtcAnswerer::lastOffer() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->lastOfferText;
}

// The edited text, as applied locally and sent. An offer that failed on the way leaves the
// previous answer here.
std::string WebRtcAnswerer::lastAnswer() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->lastAnswerText;
}

void WebRtcAnswerer::stop() { impl_->stop(); }

}  // namespace halvit::test
