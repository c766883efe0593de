#pragma once
// A controller in a private application folder with a recording UI, a log
// capture and enumerations the test chooses (empty services use the real
// ones).
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_controller.h"
#include "app/recording_ui.h"
#include "stream/source_session.h"
#include "support/log_capture.h"
#include "wall/app_folder.h"

namespace halvit::test {

class ControllerTest : public ::testing::Test {
 protected:
  // Services with fixed lists, so that no test depends on this machine.
  static AppServices fixedServices() {
    AppServices s;
    s.listDisplays = [] {
      DisplayInfo d;
      d.index = 0;
      d.name = "Screen-0";
      d.width = 1920;
      d.height = 1080;
      d.primary = true;
      return std::vector<DisplayInfo>{d};
    };
    s.listWindows = [] { return std::vector<WindowInfo>{}; };
    // Tests count the "state" events their commands cause; the statistics
    // pass would add one a second.
    s.statisticsPeriod = std::chrono::milliseconds(0);
    s.listEncodableCodecs = [] { return std::vector<std::string>{"VP8", "VP9", "H264", "AV1"}; };
    s.listVideoEncoders = [] {
      EncoderInventoryEntry sw;
      sw.id = "software";
      sw.label = "Software (CPU)";
      sw.vendor = "CPU";
      sw.codecs = {"VP8", "VP9", "AV1"};
      sw.detail = "libvpx / libaom";
      return std::vector<EncoderInventoryEntry>{sw};
    };
    return s;
  }

  // Without a wall by default: the session supervisor then has nothing to
  // check, so its passes add no events.
  AppController& make(AppServices services = fixedServices(), std::string host = "",
                      int port = 8443) {
    controller_ = std::make_unique<AppController>("client-1", "Test Client", std::move(host),
                                                  port, std::move(services));
    return *controller_;
  }
  AppController& attached(AppServices services = fixedServices()) {
    make(std::move(services)).attachUi(ui_.sender());
    return *controller_;
  }
  void send(const std::string& text) { controller_->handleMessage(text); }
  void sendJson(const nlohmann::json& command) { controller_->handleMessage(command.dump()); }

  // A session that is known to the controller but not started.
  SourceSession& addSession(const std::string& id, SourceOptions options = {}) {
    auto session = std::make_unique<SourceSession>(id, TransportConfig{}, std::move(options));
    SourceSession& ref = *session;
    controller_->insertSessionForTest(id, std::move(session));
    return ref;
  }

  void TearDown() override {
    if (controller_) {
      controller_->shutdown();
      controller_.reset();
    }
  }

  ScopedAppFolders folders_{"app-" + std::string(::testing::UnitTest::GetInstance()
                                                     ->current_test_info()
                                                     ->name())};
  testing::LogCapture log_{"app"};
  RecordingUi ui_;
  std::unique_ptr<AppController> controller_;
};

}  // namespace halvit::test
