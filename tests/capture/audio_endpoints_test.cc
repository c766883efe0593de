// The sound-server layer against the test server: null sink "halvit_speakers"
// as the default sink, sine source "halvit_microphone" as the default source.
#include "os/audio_endpoints.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "capture/tone_fixture.h"

namespace halvit::os {
namespace {

// EXPECT_TRUE is used because a fatal ASSERT cannot stand in a function that returns a value. A
// failed connect therefore comes back as a null pointer, and callers assert it again before
// dereferencing it.
std::shared_ptr<AudioEndpoints> connectOrFail() {
  AudioError err;
  auto endpoints = AudioEndpoints::connect(&err);
  EXPECT_TRUE(endpoints) << "sound server: " << err.text;
  return endpoints;
}

TEST(AudioEndpoints, DefaultDevicesOfTheTestServer) {
  auto endpoints = connectOrFail();
  ASSERT_TRUE(endpoints);
  AudioError err;
  auto render = endpoints->defaultDevice(AudioFlow::render, &err);
  ASSERT_TRUE(render) << err.text;
  EXPECT_EQ(render->id, "halvit_speakers");
  // A sink cannot be recorded directly, so its captureFrom names its monitor source. For the
  // microphone below, id and captureFrom are the same.
  EXPECT_EQ(render->captureFrom, "halvit_speakers.monitor");
  EXPECT_EQ(render->mixFormat.sampleRate, 48000);
  EXPECT_EQ(render->mixFormat.channels, 2);

  auto mic = endpoints->defaultDevice(AudioFlow::capture, &err);
  ASSERT_TRUE(mic) << err.text;
  EXPECT_EQ(mic->id, "halvit_microphone");
  EXPECT_EQ(mic->captureFrom, "halvit_microphone");

  auto list = endpoints->captureDevices(&err);
  const bool hasMic = std::any_of(list.begin(), list.end(), [](auto& d) { return d.id == "halvit_microphone"; });
  // The server has a monitor source for the sink, but captureDevices must filter it out so that it
  // is not offered as a microphone.
  const bool hasMonitor = std::any_of(list.begin(), list.end(), [](auto& d) { return d.id == "halvit_speakers.monitor"; });
  EXPECT_TRUE(hasMic);
  EXPECT_FALSE(hasMonitor);
}

TEST(AudioEndpoints, UnknownDeviceAndProcessAreErrors) {
  auto endpoints = connectOrFail();
  ASSERT_TRUE(endpoints);
  AudioError err;
  EXPECT_FALSE(endpoints->captureDevice("no_such_source", &err));
  EXPECT_EQ(err.code, E_NOTFOUND);

  // Cleared so that the next check sees what the second call wrote, not the code left by the
  // first.
  err = {};
  // 0x7ffffff0 is 2147483632, far above the highest process id Linux hands out, so no process can
  // own it.
  EXPECT_FALSE(endpoints->openProcessCapture(0x7ffffff0u, {48000, 2, AudioSampleType::int16}, 200, &err));
  EXPECT_EQ(err.code, E_INVALIDARG);
}

TEST(AudioEndpoints, CaptureConvertsToTheAskedFormat) {
  auto endpoints = connectOrFail();
  ASSERT_TRUE(endpoints);
  AudioError err;
  auto mic = endpoints->defaultDevice(AudioFlow::capture, &err);
  ASSERT_TRUE(mic);
  const AudioFormat asked{44100, 1, AudioSampleType::float32};
  auto capture = endpoints->openCapture(*mic, asked, 200, &err);
  ASSERT_TRUE(capture) << err.text;
  EXPECT_EQ(capture->format(), asked);
  EXPECT_EQ(capture->status(), AudioStreamStatus::running);

  std::size_t frames = 0;
  std::vector<std::uint8_t> data;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // 4410 frames are 100 ms at 44100 Hz. The 3 s deadline ends the loop when the stream delivers
  // nothing.
  while (frames < 4410 && std::chrono::steady_clock::now() < until) {
    if (!capture->waitForPacket(100)) continue;
    const AudioPacket p = capture->takePacket(data);
    if (!p.silent) {
      // One float32 channel makes 4 bytes a frame. Silent packets skip this size check, yet their
      // frames still count towards the total.
      ASSERT_EQ(data.size(), p.frames * 4);
    }
    frames += p.frames;
  }
  EXPECT_GE(frames, 4410u);
}

TEST(AudioEndpoints, ProcessDescent) {
  const auto self = static_cast<std::uint32_t>(getpid());
  const auto parent = static_cast<std::uint32_t>(getppid());
  // The first argument is the process, the second the supposed ancestor. A process counts as
  // descending from itself.
  EXPECT_TRUE(processDescendsFrom(self, self));
  EXPECT_TRUE(processDescendsFrom(self, parent));
  EXPECT_FALSE(processDescendsFrom(parent, self));
  EXPECT_FALSE(processDescendsFrom(1, self));
  EXPECT_FALSE(processDescendsFrom(0x7ffffff0u, self));
}

TEST(AudioEndpoints, WakeEndsAWait) {
  auto endpoints = connectOrFail();
  ASSERT_TRUE(endpoints);
  AudioError err;
  // Our own process plays nothing: no packet would ever come.
  auto capture = endpoints->openProcessCapture(static_cast<std::uint32_t>(getpid()),
                                               {48000, 2, AudioSampleType::int16}, 200, &err);
  ASSERT_TRUE(capture) << err.text;
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    capture->wake();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // The wait may last 5 s but wake() comes after about 50 ms. A false result in under 2 s shows
  // that the wake ended it, not the timeout.
  EXPECT_FALSE(capture->waitForPacket(5000));
  // Joined before the test ends because the lambda refers to capture, and destroying a joinable
  // std::thread terminates the program.
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
}  // namespace halvit::os
