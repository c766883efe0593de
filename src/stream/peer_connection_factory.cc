#include "stream/peer_connection_factory.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>

#include "api/audio_codecs/L16/audio_decoder_L16.h"
#include "api/audio_codecs/L16/audio_encoder_L16.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/g711/audio_decoder_g711.h"
#include "api/audio_codecs/g711/audio_encoder_g711.h"
#include "api/audio_codecs/g722/audio_decoder_g722.h"
#include "api/audio_codecs/g722/audio_encoder_g722.h"
#include "api/audio_codecs/opus/audio_decoder_multi_channel_opus.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_multi_channel_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/call/call_factory_interface.h"
#include "api/field_trials.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "diagnostics/log_repeat_limit.h"
#include "media/engine/webrtc_media_engine.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/fake_network.h"
#include "rtc_base/logging.h"
#include "rtc_base/null_socket_server.h"
#include "rtc_base/physical_socket_server.h"
#include "stream/library_log.h"

namespace halvit {

namespace {

// Fewer thread wake-ups per packet, which on a machine where each wake-up is
// dear is most of what a stream that neither decodes nor encodes costs: the
// pacer may send up to 40 ms of its rate at once rather than waking for
// every packet.
//
// The send side's transport queue stays a queue of its own (the library's
// "send packets on the worker thread" trial stays off): on the worker, a send
// stream ended before it ever sent (a stop, a reconnect or a content change
// in the first instants) is freed without draining the tasks its encoder
// queue has posted for it, and the encoder's report of a new configuration
// then runs on freed memory. On its own queue the stream's end waits behind
// those tasks.
constexpr char kFieldTrials[] = "WebRTC-BurstyPacer/burst:40ms/";

// A codec the factories can make but do not list in the offer.
template <typename T>
struct Unadvertised : T {
  static void AppendSupportedEncoders(std::vector<webrtc::AudioCodecSpec>*) {}
  static void AppendSupportedDecoders(std::vector<webrtc::AudioCodecSpec>*) {}
};

// The library's threads and queues run what a wall's message leads to far
// from the thread that read it (sender parameters applied on the signaling
// thread, the encoder reconfigured on its queue). Each task runs under the
// cause of the work that posted it, so whatever it logs, ours or the
// library's, counts against that message wherever it runs.
class CauseCarryingThread final : public rtc::Thread {
 public:
  explicit CauseCarryingThread(std::unique_ptr<rtc::SocketServer> sockets)
      : rtc::Thread(std::move(sockets), false) {
    DoInit();
  }
  ~CauseCarryingThread() override { Stop(); }

  void PostTask(absl::AnyInvocable<void() &&> task) override {
    rtc::Thread::PostTask(carried(std::move(task)));
  }
  void PostDelayedTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) override {
    rtc::Thread::PostDelayedTask(carried(std::move(task)), delay);
  }
  void PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) override {
    rtc::Thread::PostDelayedHighPrecisionTask(carried(std::move(task)), delay);
  }
  void BlockingCall(rtc::FunctionView<void()> functor) override {
    if (!PeerCausedLines::active()) return rtc::Thread::BlockingCall(functor);
    const PeerCausedLines::Cause cause = PeerCausedLines::carried();
    rtc::Thread::BlockingCall([&] {
      const PeerCausedLines scope(cause);
      functor();
    });
  }

 private:
  // Most work is nobody's message: that goes as it is, with nothing added.
  static absl::AnyInvocable<void() &&> carried(absl::AnyInvocable<void() &&> task) {
    if (!PeerCausedLines::active()) return task;
    return PeerCausedLines::carrying(std::move(task));
  }
};

// A queue of the library's that runs each task under the cause it was posted
// with. The tasks run as this queue's (TaskQueueBase::Current() is this
// queue), so the library's checks of where it runs hold.
class CauseCarryingTaskQueue final : public webrtc::TaskQueueBase {
 public:
  explicit CauseCarryingTaskQueue(std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> queue)
      : queue_(std::move(queue)) {}

  void Delete() override {
    // The queue's own Delete returns once none of its tasks runs. Until then
    // a task it is running may still post here (a repeating task posts its
    // next turn), so the queue stays reachable while it ends rather than
    // being let go first, as a reset would.
    queue_->Delete();
    (void)queue_.release();
    delete this;
  }
  void PostTask(absl::AnyInvocable<void() &&> task) override { queue_->PostTask(asOurs(std::move(task))); }
  void PostDelayedTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) override {
    queue_->PostDelayedTask(asOurs(std::move(task)), delay);
  }
  void PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) override {
    queue_->PostDelayedHighPrecisionTask(asOurs(std::move(task)), delay);
  }

 private:
  absl::AnyInvocable<void() &&> asOurs(absl::AnyInvocable<void() &&> task) {
    return [this, task = PeerCausedLines::carrying(std::move(task))]() mutable {
      const CurrentTaskQueueSetter current(this);
      std::move(task)();
    };
  }

  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> queue_;
};

// The library starts every task queue thread (encoder, pacer, audio) under
// SCHED_FIFO whenever the process may, as root does; the encoder's own worker
// threads inherit it. A VP8 encoder spinning on its row sync then holds every
// core, and capture, network and the rest of the machine get only the
// kernel's real-time leftovers. Each queue's first task puts its thread back
// under the ordinary policy, as an unprivileged process has it anyway.
class OrdinaryPolicyTaskQueues final : public webrtc::TaskQueueFactory {
 public:
  explicit OrdinaryPolicyTaskQueues(std::unique_ptr<webrtc::TaskQueueFactory> base)
      : base_(std::move(base)) {}

  std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> CreateTaskQueue(
      absl::string_view name, Priority priority) const override {
    auto queue = base_->CreateTaskQueue(name, priority);
    if (!queue) return queue;
    queue->PostTask([] {
      sched_param ordinary{};
      ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &ordinary);
    });
    return std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter>(
        new CauseCarryingTaskQueue(std::move(queue)));
  }

 private:
  std::unique_ptr<webrtc::TaskQueueFactory> base_;
};

}  // namespace

std::unique_ptr<webrtc::TaskQueueFactory> makeTaskQueueFactory(
    const webrtc::FieldTrialsView* trials) {
  return std::make_unique<OrdinaryPolicyTaskQueues>(
      webrtc::CreateDefaultTaskQueueFactory(trials));
}

void PeerConnectionThreads::start(const std::string& prefix) {
  network = std::make_unique<CauseCarryingThread>(std::make_unique<rtc::PhysicalSocketServer>());
  worker = std::make_unique<CauseCarryingThread>(std::make_unique<rtc::NullSocketServer>());
  signaling = std::make_unique<CauseCarryingThread>(std::make_unique<rtc::NullSocketServer>());
  network->SetName(prefix + "-net", nullptr);
  worker->SetName(prefix + "-work", nullptr);
  signaling->SetName(prefix + "-sig", nullptr);
  network->Start();
  worker->Start();
  signaling->Start();
}

void PeerConnectionThreads::stop() {
  for (auto* thread : {network.get(), worker.get(), signaling.get()}) {
    if (thread) thread->Stop();
  }
}

rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> makePeerConnectionFactory(
    PeerConnectionThreads& threads, PeerConnectionFactoryOptions options) {
  // The library's own chatter (info lines on every state change) stays out
  // of the program's log; its warnings and errors go there, never raw to
  // the terminal.
  routeLibraryLog();
  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = threads.network.get();
  deps.worker_thread = threads.worker.get();
  deps.signaling_thread = threads.signaling.get();
  deps.socket_factory = threads.network->socketserver();
  deps.trials = webrtc::FieldTrials::CreateNoGlobal(kFieldTrials);
  deps.task_queue_factory = makeTaskQueueFactory(deps.trials.get());
  deps.call_factory = webrtc::CreateCallFactory();
  deps.event_log_factory =
      std::make_unique<webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
  deps.packet_socket_factory = std::move(options.packetSockets);
  if (options.loopbackOnly) {
    auto network = std::make_unique<rtc::FakeNetworkManager>();
    network->AddInterface(rtc::SocketAddress("127.0.0.1", 0));
    // A wall at ::1 offers IPv6 candidates, which only an IPv6 one pairs with.
    network->AddInterface(rtc::SocketAddress("::1", 0));
    deps.network_manager = std::move(network);
  }

  cricket::MediaEngineDependencies media;
  media.task_queue_factory = deps.task_queue_factory.get();
  media.trials = deps.trials.get();
  media.adm = options.audioDevice;
  if (!media.adm) {
    media.adm = threads.worker->BlockingCall([&] {
      return webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio,
                                               deps.task_queue_factory.get());
    });
  }
  // The library's built-in audio factories lack Opus here; these carry it.
  media.audio_encoder_factory = webrtc::CreateAudioEncoderFactory<
      webrtc::AudioEncoderOpus, Unadvertised<webrtc::AudioEncoderMultiChannelOpus>,
      webrtc::AudioEncoderG722, webrtc::AudioEncoderG711,
      Unadvertised<webrtc::AudioEncoderL16>>();
  media.audio_decoder_factory = webrtc::CreateAudioDecoderFactory<
      webrtc::AudioDecoderOpus, Unadvertised<webrtc::AudioDecoderMultiChannelOpus>,
      webrtc::AudioDecoderG722, webrtc::AudioDecoderG711,
      Unadvertised<webrtc::AudioDecoderL16>>();
  // Stereo survives processing only with multi-channel capture and render.
  media.audio_processing = webrtc::AudioProcessingBuilder().Create();
  if (media.audio_processing) {
    webrtc::AudioProcessing::Config config = media.audio_processing->GetConfig();
    config.pipeline.multi_channel_capture = true;
    config.pipeline.multi_channel_render = true;
    media.audio_processing->ApplyConfig(config);
  }
  media.video_encoder_factory = std::move(options.videoEncoders);
  media.video_decoder_factory = std::move(options.videoDecoders);
  deps.media_engine = cricket::CreateMediaEngine(std::move(media));
  return webrtc::CreateModularPeerConnectionFactory(std::move(deps));
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  // IPv6 in any spelling, bracketed or not.
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace halvit
