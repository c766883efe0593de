#pragma once
// WebSocket framing as the signaling client speaks it: masked frames out,
// and a reader that turns the wall's byte stream into messages, pings and
// closes. Fragmented messages are joined, and nothing larger than
// kMaxIncomingFrameBytes is buffered. A frame a client must not take (a
// reserved bit or opcode, a mask, a control frame fragmented or over 125
// bytes, a message begun inside another, text or a close reason that is not
// UTF-8, a close code no endpoint sends) is an Error with the close code
// that answers it, and nothing of it is passed on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvit {

namespace ws_opcode {
inline constexpr std::uint8_t kContinuation = 0x0;
inline constexpr std::uint8_t kText = 0x1;
inline constexpr std::uint8_t kBinary = 0x2;
inline constexpr std::uint8_t kClose = 0x8;
inline constexpr std::uint8_t kPing = 0x9;
inline constexpr std::uint8_t kPong = 0xA;
}  // namespace ws_opcode

// A frame (or a joined message) above this ends the connection.
inline constexpr std::uint64_t kMaxIncomingFrameBytes = 16u << 20;

// Close codes the client sends.
namespace ws_close {
inline constexpr int kNormal = 1000;
inline constexpr int kProtocolError = 1002;
inline constexpr int kInvalidData = 1007;
inline constexpr int kTooBig = 1009;
}  // namespace ws_close

// A close frame's payload: the code, two bytes, most significant first.
std::string closePayload(int code);

// FIN + text, masked, with the shortest length form.
std::string buildTextFrame(std::string_view text);
// FIN + opcode, masked; payloads of up to 125 bytes only (longer ones are cut).
std::string buildControlFrame(std::uint8_t opcode, std::string_view payload);
// Appends a fresh 4-byte masking key and the masked payload.
void appendMaskAndPayload(std::string& frame, std::string_view payload);

// Not thread-safe: one reader thread owns it.
class WebSocketFrameReader {
 public:
  // Binary: a whole binary message, which the signaling never uses; its
  // payload is not kept, only its size.
  enum class EventKind { Message, Ping, Close, Binary, Error };
  struct Event {
    EventKind kind = EventKind::Message;
    // Message text, ping or close payload, or the reason of an Error.
    std::string payload;
    std::uint64_t size = 0;  // Binary: the message's size in bytes
    int closeCode = 0;       // Error: the close code that answers it
  };

  void append(const char* data, std::size_t size);
  // Takes the next event from the buffered bytes; false when more are needed.
  // After an Error nothing more is taken until reset.
  bool next(Event& out);
  void reset();
  std::size_t bufferedBytes() const { return buffer_.size() - consumed_; }

 private:
  std::string buffer_;
  std::size_t consumed_ = 0;
  std::string message_;            // fragments of the message being joined
  std::uint8_t fragmentType_ = 0;  // kText or kBinary while a message is unfinished
  std::uint64_t binarySize_ = 0;   // of the binary message being skipped
  bool failed_ = false;

  bool fail(Event& out, std::string reason, int closeCode);
};

}  // namespace halvit
