// Re-encode requests with a scripted transcoder: the outcome as
// "videoTranscode" events and log lines, the output beside the file or, on a
// read-only folder, in the application folder; one re-encode at a time,
// cancelled by the UI or by shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/controller_fixture.h"
#include "app/launch_helpers.h"
#include "diagnostics/app_data.h"

namespace halvit {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Also the answer to any call beyond the end of `script_`. Its one note is the text `doneNotes`
// expects in the final event, so the two have to change together.
TranscodeResult okResult() {
  TranscodeResult r;
  r.ok = true;
  r.notes = {"Re-encoded at 1280x720."};
  return r;
}
// `outputNotWritable` is the flag that earns a second attempt in the application folder.
// `failed()` leaves it unset, and its case in the table below sees one call instead of two.
TranscodeResult notWritable(const std::string& error) {
  TranscodeResult r;
  r.outputNotWritable = true;
  r.error = error;
  return r;
}
// Takes notes because those of a failed run still reach the UI: the "error" event carries them
// beside the error text.
TranscodeResult failed(const std::string& error, std::vector<std::string> notes) {
  TranscodeResult r;
  r.error = error;
  r.notes = std::move(notes);
  return r;
}
TranscodeResult canceled() {
  TranscodeResult r;
  r.canceled = true;
  return r;
}

struct TranscodeCall {
  std::string input;
  std::string output;
  std::string codec;
};

class TranscodeRequestsTest : public test::ControllerTest {
 protected:
  // A controller whose transcoder answers from `script_` (call i gets entry
  // i) after reporting half-way progress, or, while `blocking_`, waits for
  // the cancel flag. Every output probes as an H.264 file.
  AppController& controller() {
    AppServices s = fixedServices();
    s.transcodeVideoFile = [this](const std::string& input, const std::string& output,
                                  const std::string& codec, const TranscodeProgress& progress,
                                  const std::atomic<bool>& cancel) {
      // A test that leaves `script_` empty, as the one-at-a-time test does, gets a success for
      // each call that does not block.
      TranscodeResult scripted = okResult();
      {
        // The transcoder runs while the test thread goes on, so both lists need the lock. It is
        // released before the wait below; held any longer, `calls()` would stall until the blocked
        // re-encode ended.
        std::lock_guard<std::mutex> lock(mutex_);
        // The number of calls recorded so far is this call's index, so it must be read before the
        // push below: the first call sees 0 and takes entry 0, the retry sees 1 and takes entry 1.
        if (calls_.size() < script_.size()) scripted = script_[calls_.size()];
        calls_.push_back({input, output, codec});
      }
      // Reported after the call is recorded and before any blocking, so a test that has seen
      // progress 0.5 knows the transcoder was entered and `calls()` includes it.
      progress(0.5);
      if (blocking_) {
        // The limit keeps a test whose cancel never arrives from hanging. The flag is then read
        // again, because the wait may also have ended by timeout; that becomes an "error" outcome
        // instead of "canceled".
        test::waitUntil([&] { return cancel.load(); }, 30s);
        return cancel.load() ? canceled() : failed("not cancelled in time", {});
      }
      return scripted;
    };
    // Answers for whatever path is asked and echoes it, so the "info" of a "done" event shows
    // which file was probed.
    s.probeVideoFile = [](const std::string& path) {
      VideoFileProbe p;
      p.ok = true;
      p.path = path;
      p.videoCodec = "H.264";
      p.videoCodecId = "h264";
      p.width = 1280;
      p.height = 720;
      p.passthrough = true;
      return p;
    };
    auto& c = attached(std::move(s));
    sendJson({{"cmd", "setSettings"}, {"developerMode", true}});
    // The tests compare log lines and event counts exactly, so whatever attaching and the settings
    // command produced has to go first.
    ui_.clear();
    return c;
  }
  // Returns a copy, so the caller can walk through it without the lock while a re-encode still
  // adds calls.
  std::vector<TranscodeCall> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The first "videoTranscode" event of `path` in `state`.
  json waitForState(const std::string& path, const std::string& state,
                    std::chrono::milliseconds limit = 10s) {
    // Yields null when no such event came within the limit; callers test `is_null()`.
    return ui_.waitUntil(
        "videoTranscode",
        [&](const json& e) { return e["path"] == path && e["state"] == state; }, limit);
  }
  bool waitIdle() {
    // Needed besides the final event: a request sent while the controller still counts as running
    // is refused with a warning, which would spoil the next step.
    return test::waitUntil([&] { return !controller_->transcodeRunning(); }, 10s);
  }

  std::mutex mutex_;
  std::vector<TranscodeCall> calls_;
  std::vector<TranscodeResult> script_;
  // Written by the test thread and read inside the transcoder without `mutex_`, hence atomic.
  std::atomic<bool> blocking_{false};
};

TEST_F(TranscodeRequestsTest, OutcomesBecomeEventsAndLogLines) {
  const std::string input = "/media/talk.mov";
  const std::string appVideos = appDataDir() + "/videos";
  // With no data folder the expected retry paths would start at "/videos", and the table would
  // compare against a meaningless place.
  ASSERT_NE(appDataDir(), "");
  const std::string retryLine =
      "info: Re-encode: the file's folder is read-only - writing to " + appVideos;
  struct Case {
    const char* name;
    json codec;  // null: the key is left out
    std::vector<TranscodeResult> script;
    std::vector<std::string> outputs;  // the paths the transcoder was asked to write
    json last;                         // the final event without "event" and "path"
    std::vector<std::string> logs;
  };
  const json doneNotes = json::array({"Re-encoded at 1280x720."});
  // Two-entry scripts cover the retry. The second output keeps the file name and changes only the
  // folder, and when both attempts fail the event reports the second error, "Disk full", not the
  // first, "Access denied".
  const Case cases[] = {
      {"AV1 beside the file", "av1", {okResult()}, {"/media/talk.halvit-av1.mp4"},
       {{"state", "done"}, {"output", "/media/talk.halvit-av1.mp4"}, {"notes", doneNotes}},
       {}},
      {"any other codec text is H.264", "AV1", {okResult()}, {"/media/talk.halvit.mp4"},
       {{"state", "done"}, {"output", "/media/talk.halvit.mp4"}, {"notes", doneNotes}}, {}},
      {"no codec is H.264", nullptr, {okResult()}, {"/media/talk.halvit.mp4"},
       {{"state", "done"}, {"output", "/media/talk.halvit.mp4"}, {"notes", doneNotes}}, {}},
      {"a read-only folder is retried in the application folder", "h264",
       {notWritable("Access denied"), okResult()},
       {"/media/talk.halvit.mp4", appVideos + "/talk.halvit.mp4"},
       {{"state", "done"}, {"output", appVideos + "/talk.halvit.mp4"}, {"notes", doneNotes}},
       {retryLine + "/talk.halvit.mp4"}},
      {"the retry fails too", "av1", {notWritable("Access denied"), notWritable("Disk full")},
       {"/media/talk.halvit-av1.mp4", appVideos + "/talk.halvit-av1.mp4"},
       {{"state", "error"}, {"error", "Disk full"}, {"notes", json::array()}},
       {retryLine + "/talk.halvit-av1.mp4", "error: Re-encode failed: Disk full"}},
      {"a failure is not retried", "h264",
       {failed("The file has no video track.", {"Audio dropped."})}, {"/media/talk.halvit.mp4"},
       {{"state", "error"}, {"error", "The file has no video track."}, {"notes", {"Audio dropped."}}},
       {"error: Re-encode failed: The file has no video track."}},
      {"cancelled: no error line", "h264", {canceled()}, {"/media/talk.halvit.mp4"},
       {{"state", "canceled"}}, {}},
  };
  // One controller serves the whole table, so each case resets the calls, the script and the UI
  // record itself.
  controller();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Clearing the calls also rewinds the script, since its index is the size of this list. The
      // previous case ended with `waitIdle()`, so no transcoder is reading either list now.
      calls_.clear();
      script_ = k.script;
    }
    ui_.clear();
    json command = {{"cmd", "transcodeVideoFile"}, {"path", input}};
    if (!k.codec.is_null()) command["codec"] = k.codec;
    sendJson(command);
    ASSERT_FALSE(waitForState(input, k.last["state"]).is_null()) << json(ui_.texts()).dump();
    ASSERT_TRUE(waitIdle());

    std::vector<std::string> outputs;
    for (const auto& call : calls()) {
      EXPECT_EQ(call.input, input);
      // The transcoder gets one of two normalized names, not the text of the request: "AV1" and a
      // missing codec both arrive as "h264".
      EXPECT_EQ(call.codec, k.codec == "av1" ? "av1" : "h264");
      outputs.push_back(call.output);
    }
    EXPECT_EQ(outputs, k.outputs);
    EXPECT_EQ(ui_.logs(), k.logs);

    // Running from 0, then every fraction the transcoder reported, then the outcome.
    const auto events = ui_.eventsNamed("videoTranscode");
    // One opening event, one progress event per transcoder call and one outcome: 3 events for a
    // single attempt, 4 with a retry. A retry therefore does not announce a second start from 0.
    ASSERT_EQ(events.size(), 2 + k.script.size());
    EXPECT_EQ(events[0], (json{{"event", "videoTranscode"}, {"path", input}, {"state", "running"},
                               {"progress", 0}}));
    // Skips the first and the last event. Writing the bound as `i + 1 < size` avoids subtracting
    // from an unsigned size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i)
      EXPECT_EQ(events[i], (json{{"event", "videoTranscode"}, {"path", input},
                                 {"state", "running"}, {"progress", 0.5}}));
    json last = events.back();
    if (k.last["state"] == "done") {
      // The new file's information, as probed and checked for this wall.
      EXPECT_EQ(last["info"]["path"], k.last["output"]);
      EXPECT_EQ(last["info"]["passthrough"], true);
      // Removed only for "done", after its key fields were checked. An "info" on a failed or
      // cancelled event would still fail the exact comparison below.
      last.erase("info");
    }
    json expected = k.last;
    expected["event"] = "videoTranscode";
    expected["path"] = input;
    EXPECT_EQ(last, expected);
  }
}

TEST_F(TranscodeRequestsTest, OneAtATimeUntilCancelledOrShutDown) {
  auto& c = controller();
  // Set before the request, because the transcoder reads it right after reporting progress.
  blocking_ = true;
  sendJson({{"cmd", "transcodeVideoFile"}, {"path", "/media/first.mov"}});
  ASSERT_FALSE(ui_.waitUntil("videoTranscode", [](const json& e) {
                   return e["path"] == "/media/first.mov" && e["progress"] == 0.5;
                 }).is_null());
  EXPECT_TRUE(c.transcodeRunning());

  // A second request while the first runs starts nothing.
  sendJson({{"cmd", "transcodeVideoFile"}, {"path", "/media/second.mov"}});
  // Checked without waiting, so the refusal has to be logged by the time `sendJson` returns.
  EXPECT_THAT(ui_.logs(), ElementsAre("warn: A re-encode is already running"));
  EXPECT_EQ(calls().size(), 1u);

  sendJson({{"cmd", "cancelTranscode"}});
  EXPECT_FALSE(waitForState("/media/first.mov", "canceled").is_null());
  ASSERT_TRUE(waitIdle());

  // The cancel does not carry over: the next request runs to its end.
  blocking_ = false;
  sendJson({{"cmd", "transcodeVideoFile"}, {"path", "/media/second.mov"}});
  EXPECT_FALSE(waitForState("/media/second.mov", "done").is_null());
  ASSERT_TRUE(waitIdle());

  // Shutting down cancels a running re-encode and waits for it.
  blocking_ = true;
  sendJson({{"cmd", "transcodeVideoFile"}, {"path", "/media/third.mov"}});
  // Makes sure the shutdown meets a transcoder already at work. The count is 3 because the refused
  // request never became a call.
  ASSERT_TRUE(test::waitUntil([&] { return calls().size() == 3; }));
  const auto start = std::chrono::steady_clock::now();
  c.shutdown();
  // Well under the 30 seconds the scripted transcoder waits without a cancel, so a pass means the
  // flag was raised and not that the wait ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_FALSE(c.transcodeRunning());
  EXPECT_FALSE(waitForState("/media/third.mov", "canceled", 1s).is_null());
  EXPECT_EQ(ui_.eventsNamed("videoTranscode").back()["state"], "canceled");
  std::vector<std::string> inputs;
  for (const auto& call : calls()) inputs.push_back(call.input);
  // The second file appears once: the refused request was dropped, not queued for later.
  EXPECT_THAT(inputs, ElementsAreArray({"/media/first.mov", "/media/second.mov", "/media/third.mov"}));
  EXPECT_THAT(ui_.logs(), ElementsAre("warn: A re-encode is already running"));
}

}  // namespace
}  // namespace halvit
