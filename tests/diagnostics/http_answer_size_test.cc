// Answer bodies are capped: the receive time-out only measures silence, so a
// server that keeps sending would otherwise grow a request without end. Its
// own process, so the peak memory it measures is this test's alone.
#include <gtest/gtest.h>

#include "diagnostics/cert_pin_store.h"
#include "diagnostics/http_client.h"
#include "support/log_capture.h"
#include "support/memory_watch.h"
#include "support/test_https_server.h"

namespace halvit {
namespace {

using test::ScriptedResponse;
using test::TestHttpsServer;

constexpr std::size_t kMiB = std::size_t{1} << 20;

ScriptedResponse repeated(char c, std::size_t bytes, bool announceLength) {
  ScriptedResponse r;
  r.body = std::string(64 * 1024, c);
  r.repeat = bytes / r.body.size();
  r.announceLength = announceLength;
  return r;
}

class HttpAnswerSizeTest : public ::testing::Test {
 protected:
  void SetUp() override { setCertPinStore(std::make_shared<MemoryCertPinStore>()); }
  testing::LogCapture logs_{"http-answer-size"};
};

// With or without a length in the head: the cap itself is taken, one 64 KiB
// block more is no answer.
TEST_F(HttpAnswerSizeTest, AnswersUpToTheCapPassAndLongerOnesFail) {
  TestHttpsServer server;
  struct Case {
    const char* path;
    std::size_t bytes;
    bool announced;
    int status;
  } cases[] = {
      {"/cap-announced", kMaxHttpResponseBytes, true, 200},
      {"/cap-open", kMaxHttpResponseBytes, false, 200},
      {"/over-announced", kMaxHttpResponseBytes + 64 * 1024, true, 0},
      {"/over-open", kMaxHttpResponseBytes + 64 * 1024, false, 0},
  };
  for (const auto& c : cases) server.on(c.path, repeated('x', c.bytes, c.announced));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResponse r = httpRequest("GET", server.baseUrl() + c.path, {}, "", 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.size(), c.status == 200 ? c.bytes : 0u);
  }
  EXPECT_EQ(logs_.count("failed: answer larger than 1048576 bytes"), 2);
}

// 64 MiB of "[" as fast as loopback carries it: the request ends early and
// the process stays far below what holding the answer would take.
TEST_F(HttpAnswerSizeTest, SixtyFourMegabyteAnswerStaysUnderAHundredMegabytes) {
  TestHttpsServer server;
  server.on("/announced", repeated('[', 64 * kMiB, true));
  server.on("/open", repeated('[', 64 * kMiB, false));
  for (const char* path : {"/announced", "/open"}) {
    SCOPED_TRACE(path);
    testing::PeakMemoryWatch memory(400 * kMiB);
    const HttpResponse r = httpRequest("GET", server.baseUrl() + path, {}, "", 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.body.empty());
    EXPECT_LT(memory.peakBytes(), 100u * 1000 * 1000);
  }
}

}  // namespace
}  // namespace halvit
