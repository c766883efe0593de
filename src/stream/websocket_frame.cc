/*
 * Builds the masked frames a client sends and parses the frames it receives. Received bytes enter
 * through append() and leave through next(), one event at a time, with consumed_ marking how far
 * parsing has come. Between calls fragmentType_ remembers which kind of message is open: text
 * gathers in message_, while binary only adds to binarySize_. A violation goes through fail(),
 * which stops next() until reset().
 */
#include "stream/websocket_frame.h"

#include <random>

#include "os/utf.h"

namespace halvit {

// Call this last, once the header is complete, since the key follows straight after it. The
// payload must not view into frame, because growing frame may move its storage.
void appendMaskAndPayload(std::string& frame, std::string_view payload) {
  std::random_device device;
  std::mt19937 generator(device());
  unsigned char key[4];
  for (auto& k : key) k = static_cast<unsigned char>(generator() & 0xFF);
  frame.append(reinterpret_cast<const char*>(key), 4);
  // The key index counts from the payload's first byte, not the frame's. With a 2-byte header the
  // key sits at 2 to 5 and start is 6, so byte 6 is masked with key[0].
  const std::size_t start = frame.size();
  frame.resize(start + payload.size());
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame[start + i] = static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i % 4]);
}

std::string buildTextFrame(std::string_view text) {
  std::string frame;
  // The largest header is 14 bytes: 2 fixed, 8 of extended length and 4 of key.
  frame.reserve(text.size() + 14);
  frame += static_cast<char>(0x81);
  const std::uint64_t n = text.size();
  // 0x80 in the second byte is the mask bit, and the low seven bits hold the length or a marker:
  // 126 (0xFE with the mask bit) for two more bytes, 127 (0xFF) for eight. A text of 300 bytes
  // gives 0xFE 0x01 0x2C.
  if (n <= 125) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(0xFE);
    frame += static_cast<char>((n >> 8) & 0xFF);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  }
  appendMaskAndPayload(frame, text);
  return frame;
}

std::string buildControlFrame(std::uint8_t opcode, std::string_view payload) {
  // The length must fit the seven bits written below; 126 or 127 there would be read as a marker
  // for an extended length.
  if (payload.size() > 125) payload = payload.substr(0, 125);
  std::string frame;
  frame += static_cast<char>(0x80 | (opcode & 0x0F));
  frame += static_cast<char>(0x80 | payload.size());
  appendMaskAndPayload(frame, payload);
  return frame;
}

std::string closePayload(int code) {
  // 1000 is 0x03E8, so it becomes the bytes 0x03 0xE8.
  return {static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
}

// Returns true so that next() can hand the Error straight to its caller as an event.
bool WebSocketFrameReader::fail(Event& out, std::string reason, int closeCode) {
  failed_ = true;
  out.kind = EventKind::Error;
  out.payload = std::move(reason);
  out.closeCode = closeCode;
  return true;
}

void WebSocketFrameReader::append(const char* data, std::size_t size) {
  // Parsed bytes are dropped here rather than in next(), so taking several frames out of one read
  // only moves an offset instead of shifting the buffer each time.
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  buffer_.append(data, size);
}

// Half a frame or half a message from an earlier connection must not be joined to the next one's
// bytes, so the parsing state goes along with the buffer.
void WebSocketFrameReader::reset() {
  buffer_.clear();
  consumed_ = 0;
  message_.clear();
  fragmentType_ = 0;
  binarySize_ = 0;
  failed_ = false;
}

namespace {

// Leaves out 1004 to 1006 and 1015, which are reserved and never travel in a close frame, and the
// unassigned range 1016 to 2999.
bool sendableCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

// One append may complete several frames, so call this until it returns false. Frames that yield
// no event, such as pongs and unfinished fragments, are passed over inside the loop.
bool WebSocketFrameReader::next(Event& out) {
  while (!failed_) {
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data()) + consumed_;
    const std::size_t available = buffer_.size() - consumed_;
    if (available < 2) return false;
    const std::uint8_t opcode = p[0] & 0x0F;
    const bool fin = (p[0] & 0x80) != 0;
    const bool control = (opcode & 0x08) != 0;
    // The frame's first two bytes say whether a client may take it at all:
    // failed here, before its payload is waited for.
    if ((p[0] & 0x70) != 0)
      return fail(out, "a frame with reserved bits set, and no extension was agreed",
                  ws_close::kProtocolError);
    if ((p[1] & 0x80) != 0)
      return fail(out, "a masked frame from the wall", ws_close::kProtocolError);
    if (opcode > ws_opcode::kBinary && opcode != ws_opcode::kClose && opcode != ws_opcode::kPing &&
        opcode != ws_opcode::kPong)
      return fail(out, "a frame of the reserved opcode " + std::to_string(opcode),
                  ws_close::kProtocolError);
    if (control && !fin)
      return fail(out, "a fragmented control frame", ws_close::kProtocolError);
    // This also rules out the markers 126 and 127, so a control frame never reaches the extended
    // lengths below.
    if (control && (p[1] & 0x7F) > 125)
      return fail(out, "a control frame longer than 125 bytes", ws_close::kProtocolError);
    // A continuation belongs to a message begun and not yet finished; one
    // without it continues nothing, and the stream is out of step.
    if (opcode == ws_opcode::kContinuation && fragmentType_ == 0)
      return fail(out, "a continuation frame with no message to continue",
                  ws_close::kProtocolError);
    if ((opcode == ws_opcode::kText || opcode == ws_opcode::kBinary) && fragmentType_ != 0)
      return fail(out, "a new message before the last one was finished",
                  ws_close::kProtocolError);

    std::size_t header = 2;
    std::uint64_t length = p[1] & 0x7F;
    if (length == 126) {
      header = 4;
      if (available < header) return false;
      // Most significant byte first: 0x01 0x2C is 256 + 44 = 300.
      length = (std::uint64_t{p[2]} << 8) | p[3];
    } else if (length == 127) {
      header = 10;
      if (available < header) return false;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
    }
    // Checked before waiting for the payload: a hostile length must not make
    // us buffer (or allocate) it.
    if (length > kMaxIncomingFrameBytes)
      return fail(out,
                  "frame of " + std::to_string(length) + " bytes exceeds the " +
                      std::to_string(kMaxIncomingFrameBytes) + "-byte limit",
                  ws_close::kTooBig);
    // consumed_ has not moved yet, so the same header is parsed again after the next append. The
    // limit above keeps this sum from overflowing and the casts below from cutting the length.
    if (available < header + length) return false;

    std::string payload(reinterpret_cast<const char*>(p + header), static_cast<std::size_t>(length));
    consumed_ += header + static_cast<std::size_t>(length);
    // A continuation carries no type of its own and takes that of the open message. A ping or
    // close between two fragments keeps its own opcode and leaves the joined text and
    // fragmentType_ untouched.
    const std::uint8_t type = opcode == ws_opcode::kContinuation ? fragmentType_ : opcode;

    switch (type) {
      case ws_opcode::kText:
        // Each frame has passed the limit alone; this holds the joined text to it too, or many
        // small fragments could grow it without end.
        if (message_.size() + payload.size() > kMaxIncomingFrameBytes)
          return fail(out,
                      "fragmented message exceeds the " + std::to_string(kMaxIncomingFrameBytes) +
                          "-byte limit",
                      ws_close::kTooBig);
        message_ += payload;
        if (!fin) {
          fragmentType_ = ws_opcode::kText;
          continue;
        }
        fragmentType_ = 0;
        // Checked only on the joined text, because a fragment may end in the middle of a
        // multi-byte character.
        if (!os::isValidUtf8(message_))
          return fail(out,
                      "a text message of " + std::to_string(message_.size()) +
                          " bytes that is not valid UTF-8",
                      ws_close::kInvalidData);
        // An empty text message gives no event; parsing goes on with the next frame.
        if (message_.empty()) continue;
        out.kind = EventKind::Message;
        out.payload = std::move(message_);
        // A moved-from string has no guaranteed content, and the next message is appended to this
        // one.
        message_.clear();
        return true;
      case ws_opcode::kBinary:
        binarySize_ += payload.size();
        if (!fin) {
          fragmentType_ = ws_opcode::kBinary;
          continue;
        }
        fragmentType_ = 0;
        out.kind = EventKind::Binary;
        out.payload.clear();
        out.size = binarySize_;
        binarySize_ = 0;
        return true;
      case ws_opcode::kPing:
        out.kind = EventKind::Ping;
        out.payload = std::move(payload);
        return true;
      case ws_opcode::kClose: {
        // A close may carry no payload at all, but a single byte is half a code.
        if (payload.size() == 1)
          return fail(out, "a close frame of one byte", ws_close::kProtocolError);
        if (payload.size() >= 2) {
          const int code = (static_cast<unsigned char>(payload[0]) << 8) |
                           static_cast<unsigned char>(payload[1]);
          if (!sendableCloseCode(code))
            return fail(out, "a close frame with the code " + std::to_string(code) +
                                 ", which no endpoint sends",
                        ws_close::kProtocolError);
          if (!os::isValidUtf8(std::string_view(payload).substr(2)))
            return fail(out, "a close frame whose reason is not valid UTF-8",
                        ws_close::kInvalidData);
        }
        // The payload keeps its two code bytes in front of the reason, and is empty when the close
        // gave no code.
        out.kind = EventKind::Close;
        out.payload = std::move(payload);
        return true;
      }
      default:
        continue;  // pongs
    }
  }
  return false;
}

}  // namespace halvit
