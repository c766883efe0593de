/*
 * Runs Chromium as a child process on the page address the relay gives out, with a profile folder
 * of its own under the temporary directory. The constructor names the folder, clears it and then
 * starts the browser with it. On destruction the process member goes first and the folder after
 * it, so the order of the members matters.
 */
#include "ui-host/headless_chromium.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace halvit::testing {

namespace fs = std::filesystem;

// The error code overload keeps a failed removal from throwing out of the destructor.
HeadlessChromium::RemoveOnExit::~RemoveOnExit() {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

namespace {

std::vector<std::string> chromiumArgs(const test::BrowserRelay& relay, const std::string& codec,
                                      const fs::path& profile, const HeadlessChromium::Page& page) {
  std::vector<std::string> args = {
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--user-data-dir=" + profile.string(),
      // The session's keyring would wait for an unlock prompt.
      "--password-store=basic", "--use-mock-keychain",
      // Nothing but 127.0.0.1: no background traffic, and no other name resolves.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--autoplay-policy=no-user-gesture-required",
      "--disable-features=WebRtcHideLocalIpsWithMdns"};
  args.push_back(relay.pageUrl(codec, page.frameTimes, page.stampColumns));
  return args;
}

}  // namespace

// The comma expression empties a leftover profile before the browser starts, then yields its path.
HeadlessChromium::HeadlessChromium(test::BrowserRelay& relay, const std::string& codec,
                                   const std::string& name, Page page)
    : profile_(fs::temp_directory_path() /
               ("halvit-chromium-profile-" + std::to_string(::getpid()) + "-" + name)),
      removeProfile_{profile_},
      process_(kExe, chromiumArgs(relay, codec, (fs::remove_all(profile_), profile_), page),
               "chromium", {.ownProcessGroup = true, .beforeSpawn = {}}) {}

HeadlessChromium::HeadlessChromium(test::BrowserRelay& relay, const std::string& codec,
                                   const std::string& name)
    : HeadlessChromium(relay, codec, name, Page{}) {}

}  // namespace halvit::testing
