#pragma once
// What the tests of launched sources share: a polling wait, and synthetic
// captures in place of the machine's so sessions start anywhere.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "capture/synthetic_capture.h"
#include "stream/source_session.h"
#include "support/loopback.h"
#include "wall/wall_api_records.h"

namespace halvit::test {

inline bool waitUntil(const std::function<bool()>& ready,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A test wall's source configuration: plain signaling on the given port and
// a STUN server on a loopback port nobody answers, so ICE stays on loopback.
inline SourceConfig loopbackWallConfig(int signalingPort) {
  SourceConfig config;
  config.ok = true;
  config.signalingPort = signalingPort;
  config.signalingTls = false;
  config.codecDefault = "VP8";
  config.systemId = "sys-1";
  config.iceServers = {{"stun:127.0.0.1:" + std::to_string(unusedLoopbackPort()), "", ""}};
  return config;
}

// The display index whose capture never starts.
inline constexpr int kBrokenDisplay = 5;

class CaptureThatNeverStarts final : public ICapture {
 public:
  bool start() override { return false; }
  void stop() override {}
  int width() const override { return 0; }
  int height() const override { return 0; }
  void setBgraCallback(BgraFrameCallback) override {}
};

// Installs the synthetic captures for the life of a test.
struct PatternCaptures {
  PatternCaptures() {
    SourceSession::setCaptureFactoryForTest([](const SourceOptions& o) -> std::unique_ptr<ICapture> {
      if (o.displayIndex == kBrokenDisplay) return std::make_unique<CaptureThatNeverStarts>();
      return std::make_unique<SyntheticCapture>(320, 180, 30, 1, o.label, "");
    });
  }
  ~PatternCaptures() { SourceSession::setCaptureFactoryForTest(nullptr); }
  PatternCaptures(const PatternCaptures&) = delete;
  PatternCaptures& operator=(const PatternCaptures&) = delete;
};

}  // namespace halvit::test
