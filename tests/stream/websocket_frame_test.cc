/*
 * Checks both directions of the WebSocket framing byte by byte. Frames built for sending are
 * picked apart by hand: length bytes, masking key and the payload with its mask undone. For
 * receiving, serverFrame and header64 compose raw server bytes, which go into a
 * WebSocketFrameReader through append and come back as events through next, mostly by way of
 * drain. A reader keeps its unread bytes, its half-joined message and its failed state between
 * calls, so tests make a new one for each independent stream.
 */
#include "stream/websocket_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvit {
namespace {

// Undoes the client's masking: the payload behind a header of `header` bytes.
std::string unmask(const std::string& frame, std::size_t header) {
  // The four key bytes sit directly behind the header and the payload behind them. For a one-byte
  // pong the header is 2, so the key is bytes 2 to 5 and the payload is byte 6.
  const auto* key = reinterpret_cast<const unsigned char*>(frame.data()) + header;
  std::string out = frame.substr(header + 4);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^ key[i % 4]);
  return out;
}

// Builds one frame as a server would send it; `first` is the whole first byte (final bit, reserved
// bits, opcode), so a test can set combinations the protocol forbids. Only the 7-bit and 16-bit
// length forms are written, so the payload must be at most 65535 bytes; header64 serves for longer
// ones.
std::string serverFrame(std::uint8_t first, std::string_view payload, bool masked = false) {
  std::string f;
  f += static_cast<char>(first);
  const std::size_t n = payload.size();
  const char m = masked ? static_cast<char>(0x80) : 0;
  if (n <= 125) {
    f += static_cast<char>(m | n);
  } else {
    // 126 announces a two-byte length, high byte first: 300 bytes give 0x7E 0x01 0x2C when
    // unmasked.
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  }
  if (!masked) return f.append(payload);
  const unsigned char key[4] = {0xA1, 0x02, 0x7E, 0xFF};
  f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

struct LengthCase {
  std::size_t size;
  std::size_t header;  // bytes before the masking key
  // Expected bytes from the frame's second byte on, with the mask bit 0x80 included in the first
  // of them.
  std::vector<unsigned char> lengthBytes;
};

TEST(WebSocketFrameTest, TextFramesUseTheShortestLengthFormAndAreMasked) {
  // The sizes sit on both sides of each change of form: 125 is the last to fit in the second byte,
  // 126 to 65535 take two more bytes, and 65536 takes eight. So 126 reads 0xFE (0x80 | 126), then
  // 0x007E.
  const std::vector<LengthCase> cases = {
      {0, 2, {0x80}},
      {125, 2, {0x80 | 125}},
      {126, 4, {0xFE, 0x00, 0x7E}},
      {65535, 4, {0xFE, 0xFF, 0xFF}},
      {65536, 10, {0xFF, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    std::string text(c.size, 'x');
    // Changing letters let a lost, doubled or shifted byte show up, which a run of one letter
    // would hide.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    const std::string frame = buildTextFrame(text);
    // An ASSERT, because the checks below index into the frame. The 4 is the masking key: an empty
    // text still makes 2 + 4 + 0 = 6 bytes.
    ASSERT_EQ(frame.size(), c.header + 4 + c.size) << c.size;
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81);
    for (std::size_t i = 0; i < c.lengthBytes.size(); ++i)
      EXPECT_EQ(static_cast<unsigned char>(frame[1 + i]), c.lengthBytes[i]) << c.size << "@" << i;
    EXPECT_EQ(unmask(frame, c.header), text) << c.size;
  }
}

TEST(WebSocketFrameTest, EveryFrameGetsAFreshKey) {
  const std::string a = buildTextFrame("same text");
  const std::string b = buildTextFrame("same text");
  const std::string c = buildTextFrame("same text");
  // Three equal 32-bit keys in a row would mean the key is not drawn per frame.
  EXPECT_FALSE(a.substr(2, 4) == b.substr(2, 4) && b.substr(2, 4) == c.substr(2, 4));
}

TEST(WebSocketFrameTest, ControlFramesCarryTheirPayloadMasked) {
  const std::string pong = buildControlFrame(ws_opcode::kPong, "z");
  // Two header bytes, four of key and one of payload. Below, 0x8A is the final bit 0x80 with
  // opcode 0xA, and 0x81 is the mask bit with length 1.
  ASSERT_EQ(pong.size(), 7u);
  EXPECT_EQ(static_cast<unsigned char>(pong[0]), 0x8A);
  EXPECT_EQ(static_cast<unsigned char>(pong[1]), 0x81);
  EXPECT_EQ(unmask(pong, 2), "z");
  const std::string ping = buildControlFrame(ws_opcode::kPing, "ka");
  EXPECT_EQ(static_cast<unsigned char>(ping[0]), 0x89);
  EXPECT_EQ(static_cast<unsigned char>(ping[1]), 0x82);
  EXPECT_EQ(unmask(ping, 2), "ka");
}

// Takes events until next reports none ready. An empty result therefore means the reader is
// waiting for more bytes, or has already failed and reported it.
std::vector<WebSocketFrameReader::Event> drain(WebSocketFrameReader& r) {
  std::vector<WebSocketFrameReader::Event> out;
  WebSocketFrameReader::Event e;
  while (r.next(e)) out.push_back(e);
  return out;
}

TEST(WebSocketFrameReaderTest, TwoFramesInOneReadComeOutInOrder) {
  WebSocketFrameReader r;
  const std::string bytes = serverFrame(0x81, "first") + serverFrame(0x81, "second");
  r.append(bytes.data(), bytes.size());
  auto events = drain(r);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, "first");
  EXPECT_EQ(events[1].payload, "second");
  // Frames that were handed out must leave nothing behind in the buffer.
  EXPECT_EQ(r.bufferedBytes(), 0u);
}

TEST(WebSocketFrameReaderTest, FrameSplitOverThreeReadsComesOutOnceAtTheLastByte) {
  WebSocketFrameReader r;
  const std::string text(300, 'q');
  const std::string bytes = serverFrame(0x81, text);
  // Offsets into a frame of 304 bytes (4 of header, 300 of payload). The reads end after the first
  // byte, in the middle of the two-byte length, and one byte short of the end.
  const std::size_t cuts[] = {1, 3, bytes.size() - 1};
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    r.append(bytes.data() + at, cut - at);
    at = cut;
    // Draining after every read also checks that asking too early neither loses nor consumes the
    // partial frame.
    EXPECT_TRUE(drain(r).empty());
  }
  r.append(bytes.data() + at, bytes.size() - at);
  auto events = drain(r);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, text);
}

// Frames a client must fail: each ends the stream with its close code at
// once, and nothing of it, nor anything behind it, comes out.
TEST(WebSocketFrameReaderTest, FramesAClientMustNotTakeFailTheStream) {
  const std::string reoffer = R"({"type":"request_reoffer"})";
  struct Case {
    const char* name;
    std::string bytes;
    int closeCode;
    const char* reason;
  };
  // First bytes are 0x81 (final text) with one thing changed: 0xC1, 0xA1 and 0x91 add the reserved
  // bits 0x40, 0x20 and 0x10. Close payloads begin with the code, high byte first: 0x03E8 is 1000,
  // 0x03ED is 1005, 0x1388 is 5000. In the broken UTF-8 cases 0xC3 opens a two-byte character, but
  // a quote or a parenthesis follows it.
  const Case cases[] = {
      {"RSV1", serverFrame(0xC1, reoffer), 1002, "reserved bits"},
      {"RSV2", serverFrame(0xA1, reoffer), 1002, "reserved bits"},
      {"RSV3", serverFrame(0x91, reoffer), 1002, "reserved bits"},
      {"RSV1 on a ping", serverFrame(0xC9, "p"), 1002, "reserved bits"},
      {"masked", serverFrame(0x81, reoffer, true), 1002, "a masked frame"},
      {"masked ping", serverFrame(0x89, "p", true), 1002, "a masked frame"},
      {"opcode 3", serverFrame(0x83, reoffer), 1002, "reserved opcode 3"},
      {"opcode 7", serverFrame(0x87, reoffer), 1002, "reserved opcode 7"},
      {"opcode 0xB", serverFrame(0x8B, "c"), 1002, "reserved opcode 11"},
      {"opcode 0xF", serverFrame(0x8F, "c"), 1002, "reserved opcode 15"},
      {"ping of 126 bytes", serverFrame(0x89, std::string(126, 'p')), 1002, "longer than 125"},
      {"close of 126 bytes", serverFrame(0x88, "\x03\xE8" + std::string(124, 'c')), 1002, "longer than 125"},
      {"fragmented ping", serverFrame(0x09, "p") + serverFrame(0x80, "q"), 1002, "fragmented control"},
      {"fragmented close", serverFrame(0x08, "\x03\xE8") + serverFrame(0x80, "bye"), 1002, "fragmented control"},
      {"text inside text", serverFrame(0x01, R"({"type":)") + serverFrame(0x81, reoffer), 1002,
       "before the last one was finished"},
      {"binary inside text", serverFrame(0x01, R"({"type":)") + serverFrame(0x82, "b"), 1002,
       "before the last one was finished"},
      {"text inside binary", serverFrame(0x02, "b") + serverFrame(0x81, reoffer), 1002,
       "before the last one was finished"},
      {"text not UTF-8", serverFrame(0x81, "{\"type\":\"\xC3\"}"), 1007, "not valid UTF-8"},
      {"UTF-8 broken across fragments", serverFrame(0x01, "\"\xC3") + serverFrame(0x80, "(\""), 1007,
       "not valid UTF-8"},
      {"close reason not UTF-8", serverFrame(0x88, "\x03\xE8\xFF\xFE"), 1007, "reason is not valid UTF-8"},
      {"close of one byte", serverFrame(0x88, "\x03"), 1002, "one byte"},
      {"close code 1005", serverFrame(0x88, "\x03\xED"), 1002, "code 1005"},
      {"close code 999", serverFrame(0x88, "\x03\xE7"), 1002, "code 999"},
      {"close code 5000", serverFrame(0x88, "\x13\x88"), 1002, "code 5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketFrameReader r;
    // A valid command follows each bad frame in the same read; the single event asserted below
    // shows that it was not acted on.
    const std::string bytes = c.bytes + serverFrame(0x81, R"({"type":"stop_stream"})");
    r.append(bytes.data(), bytes.size());
    const auto events = drain(r);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, WebSocketFrameReader::EventKind::Error);
    EXPECT_EQ(events[0].closeCode, c.closeCode);
    EXPECT_NE(events[0].payload.find(c.reason), std::string::npos) << events[0].payload;
  }
}

// Their neighbours that a client takes: a character split between
// fragments, a ping of 125 bytes, a close with a UTF-8 reason or none.
TEST(WebSocketFrameReaderTest, FramesAtTheEdgeOfTheRulesAreTaken) {
  WebSocketFrameReader r;
  const std::string ping(125, 'p');
  // 0xC3 0xA9 is one character cut between two fragments, so validity can only be judged on the
  // joined text. The close literal is split before "caf" because those letters are hex digits and
  // would be read as part of \xE8.
  const std::string bytes = serverFrame(0x01, "\"\xC3") + serverFrame(0x80, "\xA9\"") +
                            serverFrame(0x89, ping) + serverFrame(0x88, "\x03\xE8" "caf\xC3\xA9");
  r.append(bytes.data(), bytes.size());
  const auto events = drain(r);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, WebSocketFrameReader::EventKind::Message);
  EXPECT_EQ(events[0].payload, "\"\xC3\xA9\"");
  EXPECT_EQ(events[1].kind, WebSocketFrameReader::EventKind::Ping);
  EXPECT_EQ(events[1].payload, ping);
  EXPECT_EQ(events[2].kind, WebSocketFrameReader::EventKind::Close);
  WebSocketFrameReader bare;
  // Just 0x88 0x00: a close need not carry a code, whereas a payload of a single byte is an error.
  const std::string close = serverFrame(0x88, "");
  bare.append(close.data(), close.size());
  const auto closes = drain(bare);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].kind, WebSocketFrameReader::EventKind::Close);
}

TEST(WebSocketFrameReaderTest, FragmentsAreJoinedAroundControlFrames) {
  WebSocketFrameReader r;
  // 0x01 begins a text, 0x00 continues it and 0x80 ends it. The ping in between comes out first,
  // as the message is complete only at the last fragment.
  const std::string bytes = serverFrame(0x01, R"({"type":)") + serverFrame(0x89, "p") +
                            serverFrame(0x00, R"("auth_)") + serverFrame(0x80, R"(error"})");
  r.append(bytes.data(), bytes.size());
  auto events = drain(r);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, WebSocketFrameReader::EventKind::Ping);
  EXPECT_EQ(events[0].payload, "p");
  EXPECT_EQ(events[1].kind, WebSocketFrameReader::EventKind::Message);
  EXPECT_EQ(events[1].payload, R"({"type":"auth_error"})");
}

// Binary messages (one frame or fragments) come out as their size alone;
// pongs and empty text frames not at all. A close keeps its code for the
// answer.
TEST(WebSocketFrameReaderTest, BinaryMessagesComeOutAsTheirSizeAndPongsAreSkipped) {
  WebSocketFrameReader r;
  // Seven frames give four events: "frag" and "ment" join into one binary message of 4 + 4 = 8
  // bytes, while the pong and the empty text give none.
  const std::string bytes = serverFrame(0x82, "bin") + serverFrame(0x02, "frag") +
                            serverFrame(0x80, "ment") + serverFrame(0x8A, "pong") +
                            serverFrame(0x81, "") +
                            serverFrame(0x81, "kept") + serverFrame(0x88, "\x03\xE9" "bye");
  r.append(bytes.data(), bytes.size());
  auto events = drain(r);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, WebSocketFrameReader::EventKind::Binary);
  EXPECT_EQ(events[0].size, 3u);
  EXPECT_EQ(events[1].kind, WebSocketFrameReader::EventKind::Binary);
  EXPECT_EQ(events[1].size, 8u);
  EXPECT_EQ(events[2].kind, WebSocketFrameReader::EventKind::Message);
  EXPECT_EQ(events[2].payload, "kept");
  EXPECT_EQ(events[3].kind, WebSocketFrameReader::EventKind::Close);
  EXPECT_EQ(events[3].payload, "\x03\xE9" "bye");
}

// A continuation with no message begun continues nothing: the stream is out
// of step, and nothing after it is taken.
TEST(WebSocketFrameReaderTest, LoneContinuationIsAProtocolError) {
  // Three states with no message open: a fresh reader, one after a single-frame message, and one
  // after a joined message, where finishing must have cleared the open state.
  for (const std::string& before : {std::string(), serverFrame(0x81, "whole"),
                                    serverFrame(0x01, "a") + serverFrame(0x80, "b")}) {
    WebSocketFrameReader r;
    const std::string bytes = before + serverFrame(0x80, "solo") + serverFrame(0x81, "after");
    r.append(bytes.data(), bytes.size());
    auto events = drain(r);
    ASSERT_FALSE(events.empty());
    // The error being last also shows that the valid "after" frame was dropped.
    EXPECT_EQ(events.back().kind, WebSocketFrameReader::EventKind::Error);
    EXPECT_EQ(events.back().payload, "a continuation frame with no message to continue");
    EXPECT_EQ(events.back().closeCode, 1002);
    for (const auto& e : events) EXPECT_NE(e.payload, "solo");
  }
}

// The header of an unmasked final text frame in the 64-bit form: 127, then eight length bytes,
// high byte first. Any length can be claimed without a payload to match.
std::string header64(std::uint64_t length) {
  std::string h = "\x81\x7F";
  for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
  return h;
}

TEST(WebSocketFrameReaderTest, OversizedFrameFailsAtItsHeader) {
  // One past the limit, and the largest 64-bit value, where adding a header size to the length
  // would wrap round to a small number.
  for (std::uint64_t length : {kMaxIncomingFrameBytes + 1, ~std::uint64_t{0}}) {
    WebSocketFrameReader r;
    const std::string h = header64(length);
    // Only the ten header bytes are given, so the error has to come from the claimed length,
    // before any payload is buffered.
    r.append(h.data(), h.size());
    WebSocketFrameReader::Event e;
    ASSERT_TRUE(r.next(e));
    EXPECT_EQ(e.kind, WebSocketFrameReader::EventKind::Error);
    EXPECT_NE(e.payload.find(std::to_string(length) + " bytes exceeds"), std::string::npos)
        << e.payload;
    const std::string more = serverFrame(0x81, "after");
    r.append(more.data(), more.size());
    EXPECT_FALSE(r.next(e));  // nothing more once failed
  }
}

// The limit itself is allowed: with three payload bytes present, next must answer false and wait,
// where a refusal would have produced an Error event.
TEST(WebSocketFrameReaderTest, FrameAtTheLimitWaitsForItsPayload) {
  WebSocketFrameReader r;
  const std::string h = header64(kMaxIncomingFrameBytes) + "abc";
  r.append(h.data(), h.size());
  WebSocketFrameReader::Event e;
  EXPECT_FALSE(r.next(e));
}

TEST(WebSocketFrameReaderTest, JoinedMessageOverTheLimitFails) {
  WebSocketFrameReader r;
  const std::string chunk(1 << 20, 'x');
  std::string first = header64(chunk.size()) + chunk;
  // Overwrites the first byte that header64 set to 0x81; the continuation below likewise becomes
  // 0x00, so the message never ends and only its growing size can stop it.
  first[0] = 0x01;  // text, not final
  r.append(first.data(), first.size());
  WebSocketFrameReader::Event e;
  EXPECT_FALSE(r.next(e));
  std::string cont = header64(chunk.size()) + chunk;
  cont[0] = 0x00;
  bool failed = false;
  // With the first fragment this offers up to 17 MiB, each frame being just 1 MiB, so the failure
  // must come from the joined size.
  for (int i = 0; i < 16 && !failed; ++i) {
    r.append(cont.data(), cont.size());
    while (r.next(e)) failed = failed || e.kind == WebSocketFrameReader::EventKind::Error;
  }
  EXPECT_TRUE(failed);
  // Read after next has returned false, so this relies on next leaving `e` untouched when it has
  // nothing to give.
  EXPECT_NE(e.payload.find("fragmented message exceeds"), std::string::npos);
}

}  // namespace
}  // namespace halvit
