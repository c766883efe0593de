#pragma once
// The client's side of the WebSocket opening handshake: a fresh key for each
// request, and the check of the server's answer. Only an answer that agrees
// to exactly this upgrade counts; anything else, however close, is a refusal
// and nothing after it is trusted (no pin, no hello).
#include <string>
#include <string_view>

namespace halvit {

// 16 random bytes in base64: the Sec-WebSocket-Key of one request.
std::string newWebSocketKey();
// The Sec-WebSocket-Accept a server that read `key` answers with.
std::string webSocketAcceptFor(std::string_view key);

// Where the head of an upgrade answer ends: just past its first empty line,
// however its lines end (CR LF, or a bare LF that upgradeRefusal refuses),
// or just past a bare CR (which upgradeRefusal refuses: no empty line comes
// after one); npos while neither has come.
std::size_t upgradeHeadEnd(std::string_view answer);

// Why `header` (the answer up to and including its blank line) does not
// accept the upgrade asked for with `key`; empty when it does: status 101,
// "Upgrade: websocket", "upgrade" among Connection's tokens (names and
// those values in any case), the accept value for `key` exactly, and no
// extension or subprotocol, neither of which was asked for; every line
// ended by CR LF.
std::string upgradeRefusal(std::string_view header, std::string_view key);

}  // namespace halvit
