#include "stream/websocket_frame.h"

#include <random>

namespace halvit {

void appendMaskAndPayload(std::string& frame, std::string_view payload) {
  std::random_device device;
  std::mt19937 generator(device());
  unsigned char key[4];
  for (auto& k : key) k = static_cast<unsigned char>(generator() & 0xFF);
  frame.append(reinterpret_cast<const char*>(key), 4);
  const std::size_t start = frame.size();
  frame.resize(start + payload.size());
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame[start + i] = static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i % 4]);
}

std::string buildTextFrame(std::string_view text) {
  std::string frame;
  frame.reserve(text.size() + 14);
  frame += static_cast<char>(0x81);
  const std::uint64_t n = text.size();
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
  if (payload.size() > 125) payload = payload.substr(0, 125);
  std::string frame;
  frame += static_cast<char>(0x80 | (opcode & 0x0F));
  frame += static_cast<char>(0x80 | payload.size());
  appendMaskAndPayload(frame, payload);
  return frame;
}

std::string closePayload(int code) {
  return {static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
}

bool WebSocketFrameReader::fail(Event& out, std::string reason, int closeCode) {
  failed_ = true;
  out.kind = EventKind::Error;
  out.payload = std::move(reason);
  out.closeCode = closeCode;
  return true;
}

void WebSocketFrameReader::append(const char* data, std::size_t size) {
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  buffer_.append(data, size);
}

void WebSocketFrameReader::reset() {
  buffer_.clear();
  consumed_ = 0;
  message_.clear();
  fragmentType_ = 0;
  binarySize_ = 0;
  failed_ = false;
}

bool WebSocketFrameReader::next(Event& out) {
  while (!failed_) {
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data()) + consumed_;
    const std::size_t available = buffer_.size() - consumed_;
    if (available < 2) return false;
    std::size_t header = 2;
    std::uint64_t length = p[1] & 0x7F;
    if (length == 126) {
      header = 4;
      if (available < header) return false;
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
    const bool masked = (p[1] & 0x80) != 0;
    const unsigned char* key = masked ? p + header : nullptr;
    if (masked) header += 4;
    if (available < header + length) return false;

    const std::uint8_t opcode = p[0] & 0x0F;
    const bool fin = (p[0] & 0x80) != 0;
    std::string payload(reinterpret_cast<const char*>(p + header), static_cast<std::size_t>(length));
    if (key)
      for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i % 4]);
    consumed_ += header + static_cast<std::size_t>(length);

    // A continuation belongs to a message begun and not yet finished; one
    // without it continues nothing, and the stream is out of step.
    if (opcode == ws_opcode::kContinuation && fragmentType_ == 0)
      return fail(out, "a continuation frame with no message to continue",
                  ws_close::kProtocolError);
    const std::uint8_t type = opcode == ws_opcode::kContinuation ? fragmentType_ : opcode;

    switch (type) {
      case ws_opcode::kText:
        // A new message while fragments are unfinished: the wall gave up on
        // the old one.
        if (opcode == ws_opcode::kText) message_.clear();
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
        if (message_.empty()) continue;
        out.kind = EventKind::Message;
        out.payload = std::move(message_);
        message_.clear();
        return true;
      case ws_opcode::kBinary:
        if (opcode == ws_opcode::kBinary) {
          message_.clear();
          binarySize_ = 0;
        }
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
      case ws_opcode::kClose:
        out.kind = EventKind::Close;
        out.payload = std::move(payload);
        return true;
      default:
        continue;  // pongs and reserved opcodes
    }
  }
  return false;
}

}  // namespace halvit
