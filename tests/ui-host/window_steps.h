#pragma once
// Steps of the tests that run the real program's window: what it logged,
// and text typed into its window as a user would, once its page said it is
// ready (the product page's test steps send "test.*" commands, which the
// program logs as unknown).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "ui-host/child_process.h"

namespace halvit::testing {

inline std::string programLog(const ChildProcess& client) {
  std::string text;
  for (const auto& file : filesWithPrefix(client.dir() / "logs" / "feedlink-client", "Log_")) text += readFile(file);
  return text;
}

inline bool waitForProgramLog(const ChildProcess& client, const std::string& text,
                              std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (programLog(client).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// Text typed into the window as it is, then Return when `enter`.
inline void typeIntoWindow(const ChildProcess& client, const std::string& text, bool enter = true) {
  const std::string window = commandOutput("timeout 30 xdotool search --sync --onlyvisible --pid " +
                                           std::to_string(client.pid()) + " 2>/dev/null | head -n1");
  ASSERT_FALSE(window.empty()) << "no window of the program";
  const std::string id = window.substr(0, window.find_first_not_of("0123456789"));
  // Without autorepeat: on a busy machine a key held past the repeat delay
  // was typed twice ("locallhost").
  ASSERT_EQ(std::system(("xset r off && xdotool windowactivate --sync " + id + " type --delay 60 '" + text +
                         "' 2>/dev/null" + (enter ? " && xdotool key Return" : "")).c_str()),
            0);
}

// Text typed into the window, then Return, once the page said `ready`.
inline void typeIntoWindowWhen(const ChildProcess& client, const std::string& ready, const std::string& text) {
  ASSERT_TRUE(waitForProgramLog(client, ready)) << programLog(client);
  typeIntoWindow(client, text);
}

}  // namespace halvit::testing
