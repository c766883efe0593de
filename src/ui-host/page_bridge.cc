/*
 * Builds the scripts that join a UI page to the host and checks what the page posts. The same
 * token has to go into bridgeScript and unwrapPagePost, or every post is dropped. In the other
 * direction, deliveryScript calls the receiver that bridgeScript installed. Messages cross as JSON
 * text inside a string both ways.
 */
#include "ui-host/page_bridge.h"

#include <nlohmann/json.hpp>
#include <random>

namespace halvit {

const char kUiScheme[] = "halvit-deck";
const char kUiHost[] = "ui";
const char kBridgeHandler[] = "halvitBridge";

namespace {

// The page's entry for texts from the host; not writable or enumerable.
constexpr const char kReceiveName[] = "__halvitDeckReceive";

std::string quoted(const std::string& text) {
  // Invalid UTF-8 must not end the process; it is replaced.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string uiOrigin() { return std::string(kUiScheme) + "://" + kUiHost; }

bool isUiAddress(const std::string& address) { return address.rfind(uiOrigin() + "/", 0) == 0; }

std::string newBridgeToken() {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 8; ++i) {
    const unsigned value = random();
    // Bytes go lowest first, each with its high digit first: 0x12345678 becomes 78563412. Eight
    // draws make 64 digits.
    for (int shift = 0; shift < 32; shift += 8) {
      token.push_back(kHex[(value >> (shift + 4)) & 15]);
      token.push_back(kHex[(value >> shift) & 15]);
    }
  }
  return token;
}

// Both properties are defined read-only, so running the script twice in one window throws.
// Delivery walks a copy of the listeners, so one may remove itself meanwhile, and rethrows a
// listener's error from a timer so that the others still run.
std::string bridgeScript(const std::string& token) {
  return R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[)JS" +
         quoted(kBridgeHandler) + R"JS(];
  if (!channel) return;
  const token = )JS" + quoted(token) +
         R"JS(;
  const post = channel.postMessage.bind(channel);
  const listeners = [];
  const webview = Object.freeze({
    postMessage(message) {
      const json = JSON.stringify(message);
      if (json === undefined) throw new TypeError('the message cannot be sent as JSON');
      post({t: token, m: json});
    },
    addEventListener(type, listener) {
      if (type === 'message' && typeof listener === 'function' && !listeners.includes(listener))
        listeners.push(listener);
    },
    removeEventListener(type, listener) {
      const i = listeners.indexOf(listener);
      if (type === 'message' && i >= 0) listeners.splice(i, 1);
    },
  });
  const receive = (texts) => {
    for (const text of texts) {
      let data;
      try { data = JSON.parse(text); } catch (e) { continue; }
      const event = new MessageEvent('message', {data});
      for (const listener of listeners.slice()) {
        try { listener(event); } catch (e) { setTimeout(() => { throw e; }); }
      }
    }
  };
  Object.defineProperty(window, )JS" +
         quoted(kReceiveName) + R"JS(, {value: receive});
  if (typeof window.chrome !== 'object' || window.chrome === null) window.chrome = {};
  Object.defineProperty(window.chrome, 'webview', {value: webview, enumerable: true});
})();
)JS";
}

std::optional<std::string> unwrapPagePost(const std::string& posted, const std::string& token) {
  const auto value = nlohmann::json::parse(posted, nullptr, false);
  // With exceptions off, malformed text parses to a discarded value, which is not an object and
  // ends here.
  if (!value.is_object()) return std::nullopt;
  const auto t = value.find("t");
  const auto m = value.find("m");
  if (t == value.end() || m == value.end() || !t->is_string() || !m->is_string()) return std::nullopt;
  if (token.empty() || t->get<std::string>() != token) return std::nullopt;
  return m->get<std::string>();
}

std::string deliveryScript(const std::vector<std::string>& texts) {
  std::string list;
  for (const auto& text : texts) {
    // Quoted text has at least its two quote marks, so the list is empty only before the first
    // entry.
    if (!list.empty()) list.push_back(',');
    list += quoted(text);
  }
  // The && makes this do nothing in a page without the receiver. Texts 1 and 2 give the argument
  // ["1","2"].
  return std::string("window.") + kReceiveName + "&&window." + kReceiveName + "([" + list + "]);";
}

}  // namespace halvit
