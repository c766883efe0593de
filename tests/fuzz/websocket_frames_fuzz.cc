// The wall's byte stream through the frame reader, cut at an input-chosen
// point so frames also arrive split across reads; and the same bytes read
// as the upgrade answer before them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "stream/websocket_frame.h"
#include "stream/websocket_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % size;
  halvit::WebSocketFrameReader reader;
  halvit::WebSocketFrameReader::Event event;
  const auto drain = [&] {
    while (reader.next(event)) {
      FUZZ_CHECK(event.payload.size() <= halvit::kMaxIncomingFrameBytes);
      if (event.kind == halvit::WebSocketFrameReader::EventKind::Error) break;
    }
  };
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  reader.append(bytes, cut);
  drain();
  reader.append(bytes + cut, size - 1 - cut);
  drain();
  FUZZ_CHECK(reader.bufferedBytes() <= size);

  // A head ends within the bytes, just past a line feed; one whose lines do
  // not all end in CR LF is refused.
  const std::string_view answer(bytes, size - 1);
  const std::size_t headEnd = halvit::upgradeHeadEnd(answer);
  if (headEnd != std::string_view::npos) {
    FUZZ_CHECK(headEnd <= answer.size() && answer[headEnd - 1] == '\n');
    const std::string_view head = answer.substr(0, headEnd);
    const std::string refusal = halvit::upgradeRefusal(head, "dGhlIHNhbXBsZSBub25jZQ==");
    bool bare = false;
    for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1))
      bare = bare || at == 0 || head[at - 1] != '\r';
    if (bare) FUZZ_CHECK(!refusal.empty());
  }
  return 0;
}
