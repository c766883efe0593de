/*
 * Covers the client's side of the HTTP upgrade that opens a WebSocket. newWebSocketKey() makes the
 * key to send, upgradeHeadEnd() finds where the head of the answer ends, and upgradeRefusal()
 * checks that head against the same key, so the key must be kept until then. The functions hold no
 * state, and a refusal is returned as text, with an empty string meaning the upgrade is accepted.
 */
#include "stream/websocket_handshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <random>
#include <vector>

namespace halvit {

namespace {

std::string base64(const unsigned char* data, int size) {
  // Every 3 bytes begun take 4 characters: 16 bytes give 24 and a 20-byte digest gives 28.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
  std::string out(static_cast<std::size_t>(4 * ((size + 2) / 3)), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameWord(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal takes its length from a alone and would read past
  // a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // The first search found a character that is not blank, so the second one finds one as well.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

struct Field {
  std::string_view name;
  std::string_view value;
};

}  // namespace

std::string newWebSocketKey() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device() & 0xFF);
  }
  return base64(bytes, sizeof bytes);
}

// Hashes the key's base64 text as it was sent, not the 16 bytes behind it.
std::string webSocketAcceptFor(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
  return base64(digest, static_cast<int>(size));
}

// Returns the offset just past the head, or npos while its end has not arrived. In "A\r\n\r\n" the
// line feed at 2 is followed by CR LF, so the result is 5.
std::size_t upgradeHeadEnd(std::string_view answer) {
  // The first line feed that ends an empty line, or a carriage return
  // followed by anything but a line feed: lines ended so never make the
  // empty line that ends the head, and waiting for it would only time out.
  for (std::size_t at = answer.find_first_of("\r\n"); at != std::string_view::npos;
       at = answer.find_first_of("\r\n", at + 1)) {
    const std::size_t next = at + 1;
    if (answer[at] == '\r') {
      // A carriage return as the very last byte decides nothing yet, since its line feed may still
      // be on the way.
      if (next < answer.size() && answer[next] != '\n') return next;
      continue;
    }
    if (next < answer.size() && answer[next] == '\n') return next + 1;
    if (next + 1 < answer.size() && answer[next] == '\r' && answer[next + 1] == '\n') return next + 2;
  }
  return std::string_view::npos;
}

std::string upgradeRefusal(std::string_view header, std::string_view key) {
  // Line ends are checked before any parsing, so the split below can rely on CR LF alone.
  for (std::size_t at = header.find('\r'); at != std::string_view::npos; at = header.find('\r', at + 1))
    if (at + 1 >= header.size() || header[at + 1] != '\n') return "its lines end in a bare carriage return, not CR LF";
  for (std::size_t at = header.find('\n'); at != std::string_view::npos; at = header.find('\n', at + 1))
    if (at == 0 || header[at - 1] != '\r') return "its lines end in a bare line feed, not CR LF";
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < header.size();) {
    const auto end = header.find("\r\n", at);
    // The empty line ends the head; whatever follows it is not looked at.
    if (end == std::string_view::npos || end == at) break;
    lines.push_back(header.substr(at, end - at));
    at = end + 2;
  }
  if (lines.empty()) return "no status line";
  // "HTTP/1.1 101 Switching Protocols": the code is the second word, exactly.
  const std::string_view status = lines.front();
  const auto space = status.find(' ');
  // The character after the code must be a space or the end of the line, so "HTTP/1.1 1010" is
  // refused while "HTTP/1.1 101" without a reason phrase passes.
  if (!status.starts_with("HTTP/1.") || space == std::string_view::npos ||
      status.substr(space + 1, 3) != "101" ||
      (status.size() > space + 4 && status[space + 4] != ' '))
    return "the status is not 101";

  std::vector<Field> fields;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    // A folded or nameless line: the header cannot be read one way only.
    if (colon == std::string_view::npos || colon == 0 || lines[i].front() == ' ' ||
        lines[i].front() == '\t')
      return "a header line that is not a field";
    fields.push_back({lines[i].substr(0, colon), trimmed(lines[i].substr(colon + 1))});
  }
  // Collects every value of a name, whatever its case, so that the checks below can tell a
  // repeated field from a single one.
  auto all = [&fields](std::string_view name) {
    std::vector<std::string_view> values;
    for (const Field& f : fields)
      if (sameWord(f.name, name)) values.push_back(f.value);
    return values;
  };

  const auto upgrade = all("Upgrade");
  if (upgrade.size() != 1 || !sameWord(upgrade.front(), "websocket"))
    return "Upgrade is not \"websocket\"";
  bool connectionUpgrade = false;
  for (std::string_view value : all("Connection")) {
    // Connection is a comma-separated list and may appear on several lines. "keep-alive, Upgrade"
    // is cut at 10 into "keep-alive" and " Upgrade", and the second matches once trimmed.
    for (std::size_t at = 0; at <= value.size();) {
      auto comma = value.find(',', at);
      if (comma == std::string_view::npos) comma = value.size();
      connectionUpgrade = connectionUpgrade || sameWord(trimmed(value.substr(at, comma - at)), "upgrade");
      at = comma + 1;
    }
  }
  if (!connectionUpgrade) return "Connection does not name Upgrade";
  const auto accept = all("Sec-WebSocket-Accept");
  if (accept.empty()) return "no Sec-WebSocket-Accept";
  // Compared exactly, unlike the words above, because case carries meaning in base64.
  if (accept.size() != 1 || accept.front() != webSocketAcceptFor(key))
    return "Sec-WebSocket-Accept is not the one for our key";
  // The field's presence alone refuses the upgrade, even with an empty value.
  if (!all("Sec-WebSocket-Extensions").empty()) return "an extension that was not asked for";
  if (!all("Sec-WebSocket-Protocol").empty()) return "a subprotocol that was not asked for";
  return {};
}

}  // namespace halvit
