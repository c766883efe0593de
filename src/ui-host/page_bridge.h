#pragma once
// The page's side of the bridge, as the host speaks it: the script that
// gives UI pages window.chrome.webview, the check of what a page posts, and
// the script that hands a batch of texts to the page.
//
// The page posts through a WebKit script message handler, which every page
// and frame in the view can reach. The injected script (UI pages only, top
// frame only) wraps each post with a secret token made per run, so a post
// counts as the UI's only with that token and from a UI page.
#include <optional>
#include <string>
#include <vector>

namespace halvit {

// "halvit-deck://ui": the UI's scheme and host; its pages are "<origin>/...".
extern const char kUiScheme[];
extern const char kUiHost[];
std::string uiOrigin();
// The address is a page of the UI origin (origin followed by "/").
bool isUiAddress(const std::string& address);

// The name of the script message handler.
extern const char kBridgeHandler[];

// A fresh random token (hexadecimal) for one run.
std::string newBridgeToken();
// The user script for UI pages: window.chrome.webview with postMessage,
// addEventListener and removeEventListener of "message".
std::string bridgeScript(const std::string& token);
// The JSON text the page posted with window.chrome.webview.postMessage, when
// `posted` (the handler's value as JSON) carries `token`; nothing otherwise.
std::optional<std::string> unwrapPagePost(const std::string& posted, const std::string& token);
// A script that raises one "message" event per text, each with the parsed
// JSON as its data (a text that is not JSON raises none).
std::string deliveryScript(const std::vector<std::string>& texts);

}  // namespace halvit
