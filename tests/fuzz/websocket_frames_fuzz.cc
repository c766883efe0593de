// The wall's byte stream through the frame reader, cut at an input-chosen
// point so frames also arrive split across reads.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "stream/websocket_frame.h"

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
  return 0;
}
