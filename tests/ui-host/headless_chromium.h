#pragma once
// Headless Chromium on the browser relay's renderer page, as the wall's media
// side: its own throw-away profile, nothing but 127.0.0.1 reachable, and the
// answer limited to one video codec when one is named.
#include <filesystem>
#include <string>

#include "ui-host/child_process.h"
#include "wall/browser_relay.h"

namespace halvit::testing {

class HeadlessChromium {
 public:
  static constexpr const char* kExe = "/usr/bin/chromium";

  struct Page {
    bool frameTimes = false;  // the page reports its frames' RTP times
    int stampColumns = 0;     // and each decoded frame's stamp (BrowserRelay::pageUrl)
  };
  // `name` keeps the profiles of browsers run side by side apart.
  HeadlessChromium(test::BrowserRelay& relay, const std::string& codec, const std::string& name,
                   Page page);
  HeadlessChromium(test::BrowserRelay& relay, const std::string& codec, const std::string& name);
  ChildProcess& process() { return process_; }

 private:
  struct RemoveOnExit {
    std::filesystem::path path;
    ~RemoveOnExit();
  };
  std::filesystem::path profile_;
  RemoveOnExit removeProfile_;  // after the browser has ended
  ChildProcess process_;
};

}  // namespace halvit::testing
