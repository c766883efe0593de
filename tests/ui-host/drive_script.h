#pragma once
// The injected steps of the window tests' page: sign in with the wall's
// trusted sign-in whenever signed out, then (when asked) list the displays
// and start the first one listed, once, as the product page does.
#include <string>

namespace halvit::testing {

inline std::string signInAndStartScript(bool startDisplay, const std::string& label) {
  return std::string(R"JS(
(() => {
  const startDisplay = )JS") +
         (startDisplay ? "true" : "false") + ", label = '" + label + R"JS(';
  const webview = window.chrome.webview;
  let signingIn = false, listed = false, started = false;
  webview.addEventListener('message', (event) => {
    const m = event.data;
    if (m.event === 'auth' && m.status === 'unauth' && !signingIn) {
      signingIn = true;
      webview.postMessage({cmd: 'loginTrusted'});
    }
    if (!startDisplay) return;
    if (m.event === 'auth' && m.status === 'authed' && !listed) {
      listed = true;
      webview.postMessage({cmd: 'listDisplays'});
    }
    if (m.event === 'displays' && !started && m.items.length > 0) {
      started = true;
      webview.postMessage({cmd: 'startDisplay', index: m.items[0].index, audio: false, fps: 15, label});
    }
  });
})();
)JS";
}

}  // namespace halvit::testing
