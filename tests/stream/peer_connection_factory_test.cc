#include "stream/peer_connection_factory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "diagnostics/log.h"
#include "diagnostics/log_repeat_limit.h"
#include "encode/video_decoder_factory.h"
#include "media/base/video_broadcaster.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "pc/video_track_source.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

// The scheduling policy of a task queue's thread, and of a thread that a task
// on it starts (an encoder's workers are started that way and inherit it).
struct Policies {
  int queue = -1;
  int spawned = -1;
};

Policies policiesOn(webrtc::TaskQueueBase& queue) {
  std::promise<Policies> seen;
  queue.PostTask([&seen] {
    Policies p;
    p.queue = ::sched_getscheduler(0);
    std::thread worker([&p] { p.spawned = ::sched_getscheduler(0); });
    worker.join();
    seen.set_value(p);
  });
  return seen.get_future().get();
}

// Run as root, the library's own queues are SCHED_FIFO threads, and a VP8
// encoder's spinning workers then starve the rest of the machine.
TEST(TaskQueueFactory, EveryPriorityRunsUnderTheOrdinaryPolicy) {
  const auto factory = makeTaskQueueFactory();
  using Priority = webrtc::TaskQueueFactory::Priority;
  for (const Priority priority : {Priority::LOW, Priority::NORMAL, Priority::HIGH}) {
    SCOPED_TRACE(static_cast<int>(priority));
    auto queue = factory->CreateTaskQueue("policy-check", priority);
    ASSERT_NE(queue, nullptr);
    const Policies seen = policiesOn(*queue);
    EXPECT_EQ(seen.queue, SCHED_OTHER);
    EXPECT_EQ(seen.spawned, SCHED_OTHER);
  }
}

// What a peer's message hands to the library's threads and queues is done
// under the message's cause, and so is what that work hands on in turn (a
// blocking call, a task queue, a delayed task): what any of it logs counts
// against the message. Work posted outside any message is not limited, and
// a task queue's tasks still run as that queue's.
// A task running on a queue may post to it while the queue is being
// deleted (a repeating task posts its next turn): the queue takes it, and
// the deletion ends once the running task has.
TEST(PeerConnectionThreads, AQueueDeletedWhileItsTaskPostsAgainEndsCleanly) {
  const std::unique_ptr<webrtc::TaskQueueFactory> factory = makeTaskQueueFactory(nullptr);
  for (int round = 0; round < 20; ++round) {
    auto queue = factory->CreateTaskQueue("repost", webrtc::TaskQueueFactory::Priority::NORMAL);
    webrtc::TaskQueueBase* const at = queue.get();
    std::atomic<int> turns{0};
    std::promise<void> started;
    std::function<void()> turn = [&] {
      if (turns++ == 0) started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      at->PostTask([&turn] { turn(); });
    };
    at->PostTask([&turn] { turn(); });
    started.get_future().wait();
    queue.reset();  // while a turn sleeps, about to post the next
    EXPECT_GT(turns.load(), 0);
  }
}

TEST(PeerConnectionThreads, WorkAMessageHandsOnCountsAgainstItWhereverItRuns) {
  using namespace std::chrono_literals;
  testing::LogCapture log("cause-carried");
  PeerConnectionThreads threads;
  threads.start("cause");
  const auto factory = makeTaskQueueFactory();
  auto queue = factory->CreateTaskQueue("cause-queue", webrtc::TaskQueueFactory::Priority::NORMAL);
  ASSERT_NE(queue, nullptr);
  const auto tenLines = [](const std::string& where) {
    for (int i = 0; i < 10; ++i) logLine("info", where + " line: " + std::to_string(i));
  };
  std::promise<bool> caused;
  {
    const PeerCausedLines cause(std::make_shared<LogRepeatLimit>(2, 60s), "recv test");
    threads.signaling->PostTask([&] {
      tenLines("signaling");
      threads.worker->BlockingCall([&] { tenLines("worker"); });
      queue->PostTask([&] {
        const bool ours = queue->IsCurrent();
        tenLines("queue");
        threads.network->PostDelayedTask(
            [&, ours] {
              tenLines("network");
              caused.set_value(ours);
            },
            webrtc::TimeDelta::Millis(5));
      });
    });
  }
  EXPECT_TRUE(caused.get_future().get()) << "a queue's task runs as another queue's";
  std::promise<void> uncaused;
  threads.signaling->PostTask([&] {
    tenLines("other work");
    uncaused.set_value();
  });
  uncaused.get_future().wait();
  for (const char* where : {"signaling line: ", "worker line: ", "queue line: ", "network line: "})
    EXPECT_EQ(log.count(where), 2) << where;
  EXPECT_EQ(log.count("other work line: "), 10);
  queue.reset();
  threads.stop();
}

// A wall on this machine is reached over the loopback network the factory
// is then given, in every spelling of its address.
TEST(LoopbackHost, EverySpellingOfALoopbackAddress) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true}, {"localhost", true}, {"::1", true},
      {"[::1]", true},     {"0:0::1", true},     {"[0:0:0:0:0:0:0:1]", true},
      {"::2", false},      {"[::]", false},      {"128.0.0.1", false}, {"10.0.0.1", false},
      {"[::1", false},     {"", false},
  };
  for (const auto& k : cases) EXPECT_EQ(isLoopbackHost(k.host), k.loopback) << k.host;
}

// ---- A send stream ended while its encoder is being configured ----

using namespace std::chrono_literals;

// Holds the encoder's first initialisation on the library's encoder queue
// until let go, so a test can end the stream at that moment.
class EncoderGate {
 public:
  // Encoder queue: returns once let go (or after a bound, noted).
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (entered_) return;
    entered_ = true;
    changed_.notify_all();
    if (!changed_.wait_for(lock, 20s, [this] { return released_; })) heldTooLong_ = true;
  }
  bool waitEntered(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool released() {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
  }
  bool heldTooLong() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heldTooLong_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  bool heldTooLong_ = false;
};

// A VP8 encoder that encodes nothing; its initialisation passes the gate.
class GatedEncoder final : public webrtc::VideoEncoder {
 public:
  explicit GatedEncoder(std::shared_ptr<EncoderGate> gate) : gate_(std::move(gate)) {}
  int InitEncode(const webrtc::VideoCodec*, const webrtc::VideoEncoder::Settings&) override {
    gate_->pass();
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback*) override {
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override { return WEBRTC_VIDEO_CODEC_OK; }
  int32_t Encode(const webrtc::VideoFrame&, const std::vector<webrtc::VideoFrameType>*) override {
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters&) override {}

 private:
  std::shared_ptr<EncoderGate> gate_;
};

class GatedEncoderFactory final : public webrtc::VideoEncoderFactory {
 public:
  explicit GatedEncoderFactory(std::shared_ptr<EncoderGate> gate) : gate_(std::move(gate)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return {webrtc::SdpVideoFormat("VP8")};
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat&) override {
    return std::make_unique<GatedEncoder>(gate_);
  }

 private:
  std::shared_ptr<EncoderGate> gate_;
};

// A screen source whose sink removal (the first step of ending a send
// stream's encoder) can let the gate go.
class ScreenSource : public webrtc::VideoTrackSource {
 public:
  ScreenSource() : webrtc::VideoTrackSource(/*remote=*/false) {}
  SourceState state() const override { return kLive; }
  bool is_screencast() const override { return true; }
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override {
    webrtc::VideoTrackSource::RemoveSink(sink);
    if (std::function<void()> hook = onRemoveSink) hook();
  }
  void push() {
    auto buffer = webrtc::I420Buffer::Create(320, 180);
    webrtc::I420Buffer::SetBlack(buffer.get());
    broadcaster_.OnFrame(webrtc::VideoFrame::Builder()
                             .set_video_frame_buffer(buffer)
                             .set_timestamp_us(rtc::TimeMicros())
                             .build());
  }
  std::function<void()> onRemoveSink;  // set before the sink can go

 protected:
  rtc::VideoSourceInterface<webrtc::VideoFrame>* source() override { return &broadcaster_; }

 private:
  rtc::VideoBroadcaster broadcaster_;
};

class QuietObserver final : public webrtc::PeerConnectionObserver {
 public:
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  // Candidates go nowhere: the media never connects, so the send stream
  // never starts, as in the first instants of a stream.
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
};

class DescriptionMade : public webrtc::CreateSessionDescriptionObserver {
 public:
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    std::string sdp;
    desc->ToString(&sdp);
    delete desc;
    done.set_value(sdp);
  }
  void OnFailure(webrtc::RTCError) override { done.set_value(""); }
  std::promise<std::string> done;
};

class DescriptionSet : public webrtc::SetSessionDescriptionObserver {
 public:
  void OnSuccess() override { done.set_value(true); }
  void OnFailure(webrtc::RTCError error) override {
    std::fprintf(stderr, "%s\n", error.message());
    done.set_value(false);
  }
  std::promise<bool> done;
};

// An offer or answer made and set on `pc`; empty on failure.
std::string makeLocal(webrtc::PeerConnectionInterface& pc, webrtc::SdpType type) {
  auto made = rtc::make_ref_counted<DescriptionMade>();
  auto text = made->done.get_future();
  if (type == webrtc::SdpType::kOffer)
    pc.CreateOffer(made.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  else
    pc.CreateAnswer(made.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  if (text.wait_for(20s) != std::future_status::ready) return "";
  const std::string sdp = text.get();
  auto set = rtc::make_ref_counted<DescriptionSet>();
  auto ok = set->done.get_future();
  pc.SetLocalDescription(set.get(), webrtc::CreateSessionDescription(type, sdp).release());
  return ok.wait_for(20s) == std::future_status::ready && ok.get() ? sdp : "";
}

bool setRemote(webrtc::PeerConnectionInterface& pc, webrtc::SdpType type, const std::string& sdp) {
  auto set = rtc::make_ref_counted<DescriptionSet>();
  auto ok = set->done.get_future();
  pc.SetRemoteDescription(set.get(), webrtc::CreateSessionDescription(type, sdp).release());
  return ok.wait_for(20s) == std::future_status::ready && ok.get();
}

// True when a task posted to `thread` has not run within `bound`: the
// thread is inside a task that waits.
bool busyFor(rtc::Thread& thread, std::chrono::milliseconds bound) {
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  thread.PostTask([ran] { ran->set_value(); });
  return done.wait_for(bound) != std::future_status::ready;
}

enum class Ending { contentChange, close };

// Exit codes of the child that plays one ending.
constexpr int kCleanEnd = 0;
constexpr int kSetupFailed = 2;
constexpr int kEncoderNeverConfigured = 3;
constexpr int kGateNeverLetGo = 4;

[[noreturn]] void endChild(int code, const char* why) {
  if (why) std::fprintf(stderr, "%s\n", why);
  std::fflush(stderr);
  std::_Exit(code);
}

// A peer connection of this factory whose offer was answered (its media not
// connected) gets frames; while its encoder is in its first initialisation
// the send stream ends. The encoder's report of its configuration is then a
// task on the library's worker thread, and the stream's memory is filled
// with a pattern as it is freed: the task must not run on a stream that is gone.
[[noreturn]] void endStreamWhileEncoderConfigures(Ending ending) {
  ::mallopt(M_PERTURB, 0xA5);
  auto gate = std::make_shared<EncoderGate>();
  PeerConnectionThreads sendThreads;
  PeerConnectionThreads answerThreads;
  sendThreads.start("send");
  answerThreads.start("answer");
  PeerConnectionFactoryOptions sendOptions;
  sendOptions.videoEncoders = std::make_unique<GatedEncoderFactory>(gate);
  sendOptions.videoDecoders = makeVideoDecoderFactory();
  sendOptions.loopbackOnly = true;
  auto sendFactory = makePeerConnectionFactory(sendThreads, std::move(sendOptions));
  PeerConnectionFactoryOptions answerOptions;
  answerOptions.videoDecoders = makeVideoDecoderFactory();
  answerOptions.loopbackOnly = true;
  auto answerFactory = makePeerConnectionFactory(answerThreads, std::move(answerOptions));
  if (!sendFactory || !answerFactory) endChild(kSetupFailed, "no factory");

  auto source = rtc::make_ref_counted<ScreenSource>();
  auto track = sendFactory->CreateVideoTrack("video0", source.get());
  track->set_content_hint(webrtc::VideoTrackInterface::ContentHint::kDetailed);
  QuietObserver sendObserver;
  QuietObserver answerObserver;
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  auto sender = sendFactory->CreatePeerConnectionOrError(
      config, webrtc::PeerConnectionDependencies(&sendObserver));
  auto answerer = answerFactory->CreatePeerConnectionOrError(
      config, webrtc::PeerConnectionDependencies(&answerObserver));
  if (!sender.ok() || !answerer.ok()) endChild(kSetupFailed, "no peer connection");
  auto pc = sender.MoveValue();
  auto remote = answerer.MoveValue();
  if (!pc->AddTrack(track, {"stream0"}).ok()) endChild(kSetupFailed, "no track");
  for (const auto& transceiver : pc->GetTransceivers())
    transceiver->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendOnly);
  const std::string offer = makeLocal(*pc, webrtc::SdpType::kOffer);
  if (offer.empty() || !setRemote(*remote, webrtc::SdpType::kOffer, offer))
    endChild(kSetupFailed, "offer not taken");
  const std::string answer = makeLocal(*remote, webrtc::SdpType::kAnswer);
  if (answer.empty() || !setRemote(*pc, webrtc::SdpType::kAnswer, answer))
    endChild(kSetupFailed, "answer not taken");

  // The first frame configures the encoder; it stays in that until let go.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!gate->waitEntered(20ms)) {
    if (std::chrono::steady_clock::now() > deadline)
      endChild(kEncoderNeverConfigured, "the encoder was never configured");
    source->push();
  }

  if (ending == Ending::contentChange) {
    // Fluid content on a screen source makes the library build the send
    // stream anew; taking the old one's encoder off its source is the
    // first step of ending it. The new stream takes the old one's memory
    // at once, so here only an allocator that holds freed memory back
    // (AddressSanitizer) sees a task reaching the old one.
    source->onRemoveSink = [gate] { gate->release(); };
    track->set_content_hint(webrtc::VideoTrackInterface::ContentHint::kFluid);
  } else {
    std::atomic<bool> closed{false};
    std::thread closing([&pc, &closed] {
      pc->Close();
      closed = true;
    });
    // Let go once the worker waits for the encoder queue, inside the close.
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (!gate->released() && !closed.load() && std::chrono::steady_clock::now() < bound) {
      if (busyFor(*sendThreads.worker, 500ms)) gate->release();
      std::this_thread::sleep_for(5ms);
    }
    const bool waited = gate->released();
    gate->release();
    closing.join();
    if (!waited) endChild(kGateNeverLetGo, "the close never waited for the encoder");
  }
  // Whatever the ending left for the worker runs before this returns.
  sendThreads.worker->BlockingCall([] {});
  if (!gate->released()) endChild(kGateNeverLetGo, "the send stream never ended");

  pc->Close();
  remote->Close();
  pc = nullptr;
  remote = nullptr;
  track = nullptr;
  source = nullptr;
  sendFactory = nullptr;
  answerFactory = nullptr;
  sendThreads.stop();
  answerThreads.stop();
  endChild(gate->heldTooLong() ? kGateNeverLetGo : kCleanEnd,
           gate->heldTooLong() ? "the encoder was held past the ending" : nullptr);
}

// A stream ended in its first instants (Ctrl+C, the window's stop, a
// reconnect) or made anew by the library (a content change) before its
// media connected, while its encoder is being configured: nothing the
// library's threads still run for it may reach what the ending freed.
TEST(PeerConnectionFactory, AStreamEndedWhileItsEncoderIsConfiguredLeavesNoTaskBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    Ending ending;
  } cases[] = {{"content change", Ending::contentChange}, {"close", Ending::close}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(endStreamWhileEncoderConfigures(c.ending), ::testing::ExitedWithCode(kCleanEnd), "");
  }
}

}  // namespace
}  // namespace halvit
