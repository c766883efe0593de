#include "ui-host/headless_chromium.h"

#include <unistd.h>

namespace halvit::testing {

namespace fs = std::filesystem;

HeadlessChromium::RemoveOnExit::~RemoveOnExit() {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

HeadlessChromium::HeadlessChromium(test::BrowserRelay& relay, const std::string& codec,
                                   const std::string& name, bool frameTimes, int stampColumns)
    : profile_(fs::temp_directory_path() /
               ("halvit-chromium-profile-" + std::to_string(::getpid()) + "-" + name)),
      removeProfile_{profile_},
      process_(kExe,
               {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + (fs::remove_all(profile_), profile_.string()),
                // The session's keyring would wait for an unlock prompt.
                "--password-store=basic", "--use-mock-keychain",
                // Nothing but 127.0.0.1: no background traffic, and no other name resolves.
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                "--autoplay-policy=no-user-gesture-required",
                "--disable-features=WebRtcHideLocalIpsWithMdns", relay.pageUrl(codec, frameTimes, stampColumns)},
               "chromium", {.ownProcessGroup = true, .beforeSpawn = {}}) {}

}  // namespace halvit::testing
