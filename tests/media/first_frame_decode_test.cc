// The first-frame decode on real files, and the bounds on decodes that hang.
#include "media/first_frame_decode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "media_fixtures.h"
#include "support/log_capture.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;

TEST(DecodeFirstFrame, OpaqueBgraOfTheStoredSize) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_aac");
  for (bool checkAudio : {true, false}) {
    bool audio = !checkAudio;
    std::vector<std::uint8_t> bgra;
    int w = 0;
    int h = 0;
    ASSERT_TRUE(decodeFirstFrame(path, checkAudio, audio, bgra, w, h));
    EXPECT_EQ(audio, checkAudio);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    ASSERT_EQ(bgra.size(), 320u * 240 * 4);
    bool opaque = true;
    for (std::size_t i = 3; i < bgra.size(); i += 4) opaque = opaque && bgra[i] == 0xFF;
    EXPECT_TRUE(opaque);
  }
}

TEST(DecodeFirstFrame, RotatedFileComesOutUpright) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_rotated");
  bool audio = true;
  std::vector<std::uint8_t> bgra;
  int w = 0;
  int h = 0;
  ASSERT_TRUE(decodeFirstFrame(path, true, audio, bgra, w, h));
  EXPECT_FALSE(audio);  // no audio stream
  ASSERT_EQ(w, 120);
  ASSERT_EQ(h, 160);
  ASSERT_EQ(bgra.size(), 120u * 160 * 4);
  // The same picture as the ffmpeg tool shows it: the white corner square
  // (top-left in the stored frames) lands where the tool's rotation puts it.
  std::string gray;
  ASSERT_EQ(mediatest::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-frames:v",
                                   "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                                  &gray),
            0);
  ASSERT_EQ(gray.size(), 120u * 160);
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{8, 8}, {111, 8}, {8, 151}, {111, 151}}) {
    const bool theirs = static_cast<std::uint8_t>(gray[static_cast<std::size_t>(y) * 120 + x]) > 128;
    const bool ours = bgra[(static_cast<std::size_t>(y) * 120 + x) * 4 + 1] > 128;
    EXPECT_EQ(ours, theirs) << x << "," << y;
  }
  EXPECT_GT(bgra[(8 * 120 + 111) * 4 + 1], 128);  // turned clockwise: top-right
}

TEST(DecodeFirstFrame, PreviewFitsIn256) {
  HALVIT_FIXTURE_OR_SKIP(path, "h264_aac");
  std::vector<std::uint8_t> bgra;
  int w = 0;
  int h = 0;
  ASSERT_TRUE(decodePreviewFrame(path, bgra, w, h));
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 192);
  EXPECT_EQ(bgra.size(), 256u * 192 * 4);
  HALVIT_FIXTURE_OR_SKIP(audioOnly, "audio_only");
  EXPECT_FALSE(decodePreviewFrame(audioOnly, bgra, w, h));
  EXPECT_EQ(w, 256);  // a failure leaves the last preview alone
}

TEST(DecodeFirstFrame, FailuresAreLoggedWithTheirReason) {
  testing::LogCapture logs("first-frame");
  HALVIT_FIXTURE_OR_SKIP(audioOnly, "audio_only");
  HALVIT_FIXTURE_OR_SKIP(garbage, "garbage");
  bool audio = false;
  std::vector<std::uint8_t> bgra;
  int w = 5;
  int h = 5;
  EXPECT_FALSE(decodeFirstFrame(audioOnly, true, audio, bgra, w, h));
  EXPECT_TRUE(audio);  // the audio test ran before the missing video was found
  EXPECT_EQ(w, 0);
  EXPECT_FALSE(decodeFirstFrame(garbage, true, audio, bgra, w, h));
  EXPECT_FALSE(audio);
  // A caller that gave up stops the worker's reader at its next wait on the file.
  HALVIT_FIXTURE_OR_SKIP(video, "h264_aac");
  EXPECT_FALSE(decodeFirstFrame(video, true, audio, bgra, w, h, [] { return true; }));
  EXPECT_EQ(logs.count("video file probe: first frame not decoded - no video track"), 1);
  EXPECT_EQ(logs.count("video file probe: first frame not decoded - cannot open (0xC00D36C4)"), 1);
  EXPECT_EQ(logs.count("video file probe: first frame not decoded - cannot open (0xC00D4E85)"), 1);
}

// A decode that blocks until the test opens the gate, as a stuck decoder does.
class Gate {
 public:
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
    return true;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct FakeDecoder {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  FirstFrameWorkers::Decode decode() const {
    return [gate = gate, calls = calls](const std::string&, bool, bool& audio,
                                        std::vector<std::uint8_t>& bgra, int& w, int& h,
                                        const std::function<bool()>&) {
      ++*calls;
      gate->wait();
      audio = true;
      bgra.assign(2 * 2 * 4, 0xFF);
      w = 2;
      h = 2;
      return true;
    };
  }
};

struct Outputs {
  bool audio = true;
  std::vector<std::uint8_t> bgra = std::vector<std::uint8_t>(3, 7);
  int w = 9;
  int h = 9;
  bool hung = false;
  bool notTried = true;
};

bool decodeWithin(FirstFrameWorkers& workers, const std::string& path, Outputs& o,
                  std::chrono::milliseconds limit) {
  return workers.decodeWithin(path, true, o.audio, o.bgra, o.w, o.h, limit, o.hung, &o.notTried);
}

TEST(FirstFrameWorkers, HungFileAnswersAtOnceUntilItsWorkerEnds) {
  FakeDecoder fake;
  FirstFrameWorkers workers(fake.decode(), 2);
  Outputs first;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(decodeWithin(workers, "/fake/a.mp4", first, 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(first.hung);
  EXPECT_FALSE(first.notTried);
  EXPECT_FALSE(first.audio);
  EXPECT_EQ(first.bgra, std::vector<std::uint8_t>(3, 7));  // untouched
  EXPECT_EQ(first.w, 9);
  EXPECT_EQ(workers.stuckWorkers(), 1);

  // The same file again: no second worker, no wait.
  Outputs again;
  const auto second = std::chrono::steady_clock::now();
  EXPECT_FALSE(decodeWithin(workers, "/fake/a.mp4", again, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - second, 5s) << "not the 10 s limit";
  EXPECT_TRUE(again.hung);
  EXPECT_EQ(*fake.calls, 1);

  // Another file fills the cap; past it nothing more is started, and a file
  // that was not tried is not said to have hung.
  Outputs other;
  EXPECT_FALSE(decodeWithin(workers, "/fake/b.mp4", other, 50ms));
  EXPECT_EQ(workers.stuckWorkers(), 2);
  Outputs capped;
  const auto third = std::chrono::steady_clock::now();
  EXPECT_FALSE(decodeWithin(workers, "/fake/c.mp4", capped, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - third, 5s) << "not the 10 s limit";
  EXPECT_FALSE(capped.hung);
  EXPECT_TRUE(capped.notTried);
  EXPECT_FALSE(capped.audio);
  Outputs stillHung;
  EXPECT_FALSE(decodeWithin(workers, "/fake/a.mp4", stillHung, 10s));
  EXPECT_TRUE(stillHung.hung);
  EXPECT_FALSE(stillHung.notTried);
  EXPECT_EQ(*fake.calls, 2);

  // Once the stuck workers end, files are tried again and their answer counts.
  fake.gate->open();
  for (int i = 0; i < 500 && workers.stuckWorkers() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(workers.stuckWorkers(), 0);
  Outputs retried;
  EXPECT_TRUE(decodeWithin(workers, "/fake/a.mp4", retried, 10s));
  EXPECT_FALSE(retried.hung);
  EXPECT_FALSE(retried.notTried);
  EXPECT_TRUE(retried.audio);
  EXPECT_EQ(retried.w, 2);
  EXPECT_EQ(retried.bgra.size(), 16u);
  EXPECT_EQ(*fake.calls, 3);
}

TEST(FirstFrameWorkers, ThreadThatCannotStartIsUndecodable) {
  FakeDecoder fake;
  fake.gate->open();
  FirstFrameWorkers workers(fake.decode(), 2, [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  Outputs o;
  bool result = true;
  EXPECT_NO_THROW(result = decodeWithin(workers, "/fake/a.mp4", o, 1s));
  EXPECT_FALSE(result);
  EXPECT_FALSE(o.hung);
  EXPECT_FALSE(o.audio);
  EXPECT_EQ(*fake.calls, 0);
  EXPECT_EQ(workers.stuckWorkers(), 0);
}

}  // namespace
}  // namespace halvit
