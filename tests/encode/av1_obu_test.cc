/*
 * Tests the reading and rewriting of AV1 OBUs on small hand-made buffers. The parser turns a
 * buffer into records of offsets and sizes, and these records drive the function that writes an
 * OBU back with an explicit size. The other helpers extract the sequence header, check that it
 * precedes the first frame, and describe a buffer as text. They differ in strictness: the parser
 * rejects a buffer with any malformed OBU, while the describer prints what it can and the order
 * check stops as soon as it has an answer.
 */
#include "encode/av1_obu.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halvit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lets the tests pass a byte list directly. The records hold offsets, not pointers, so they remain
// usable after a temporary buffer is gone.
bool parse(const Bytes& b, std::vector<Av1ObuInfo>& out) {
  return parseAv1Obus(b.data(), b.size(), out);
}

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 leaves 0x2C in
// the low seven bits, written as 0xAC, and then 300 >> 7 = 2. The last case is the largest value
// that fits eight bytes.
TEST(Av1Obu, Leb128WritesShortestForm) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {(1ull << 56) - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    // The leading 0xEE shows that the function appends and leaves earlier content alone.
    Bytes out{0xEE};
    appendLeb128(c.value, out);
    Bytes expected{0xEE};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(out, expected) << c.value;
  }
}

TEST(Av1Obu, EmptyBufferParsesAsNoObus) {
  // Starts with three stale records to show that the parser clears the output. A null pointer is
  // fine as long as the size is 0.
  std::vector<Av1ObuInfo> obus(3);
  EXPECT_TRUE(parseAv1Obus(nullptr, 0, obus));
  EXPECT_TRUE(obus.empty());
  EXPECT_TRUE(extractAv1SequenceHeader(nullptr, 0).empty());
}

TEST(Av1Obu, TemporalDelimiterWithZeroSize) {
  std::vector<Av1ObuInfo> obus;
  ASSERT_TRUE(parse({0x12, 0x00}, obus));
  ASSERT_EQ(obus.size(), 1u);
  EXPECT_EQ(obus[0].type, 2);
  EXPECT_EQ(obus[0].headerSize, 1);
  EXPECT_EQ(obus[0].payloadSize, 0u);
  EXPECT_EQ(obus[0].totalSize, 2u);
  // Equal to the buffer size, so for an empty payload this offset must not be dereferenced.
  EXPECT_EQ(obus[0].payloadOffset, 2u);
}

TEST(Av1Obu, ParsesSequenceOfObusWithExtensionAndUnsizedTail) {
  // TD (sized), a frame OBU with extension byte (sized, 3 bytes), then an
  // unsized tile group that takes the rest of the buffer.
  const Bytes b{0x12, 0x00, 0x36, 0x28, 0x03, 0xA, 0xB, 0xC, 0x20, 0x1, 0x2, 0x12, 0x00};
  std::vector<Av1ObuInfo> obus;
  ASSERT_TRUE(parse(b, obus));
  ASSERT_EQ(obus.size(), 3u);
  EXPECT_EQ(obus[1].type, 6);
  EXPECT_EQ(obus[1].offset, 2u);
  // The header size includes the extension byte but not the size field. The payload therefore
  // starts at 2 + 2 + 1 = 5, and the total of 2 + 1 + 3 = 6 puts the next OBU at 8.
  EXPECT_EQ(obus[1].headerSize, 2);
  EXPECT_EQ(obus[1].payloadOffset, 5u);
  EXPECT_EQ(obus[1].payloadSize, 3u);
  EXPECT_EQ(obus[1].totalSize, 6u);
  EXPECT_EQ(obus[2].type, 4);
  EXPECT_EQ(obus[2].offset, 8u);
  EXPECT_EQ(obus[2].payloadOffset, 9u);
  // Without a size field the payload runs to the end of the buffer: 13 - 9 = 4 bytes.
  EXPECT_EQ(obus[2].payloadSize, 4u);  // the trailing "TD" bytes belong to it
  EXPECT_EQ(obus[2].totalSize, 5u);
}

// On failure the records read before the bad OBU stay in the output, so a caller must go by the
// return value and not by whether there are records. A size may take at most eight bytes; in the
// nine-byte case the eighth still announces another. The 56-bit size is itself well formed and
// fails only against the bytes that are left.
TEST(Av1Obu, MalformedBuffersFailWithoutReadingPastTheEnd) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t recordsKept;
  };
  const Case cases[] = {
      {"forbidden bit", {0x92, 0x00}, 0},
      {"size runs past the end", {0x12, 0x00, 0x32, 0x05, 0x01, 0x02}, 1},
      {"extension byte missing", {0x12, 0x00, 0x36}, 1},
      {"extension is last byte, size field missing", {0x36, 0x28}, 0},
      {"size field truncated", {0x32, 0x80}, 0},
      {"nine-byte leb128", {0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0},
      {"56-bit size far beyond the buffer",
       {0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, 0},
      {"forbidden bit after good obus", {0x12, 0x00, 0x12, 0x00, 0xFF}, 2},
  };
  for (const Case& c : cases) {
    std::vector<Av1ObuInfo> obus;
    // A heap copy of exactly the right size lets sanitizers catch overreads.
    auto* heap = new std::uint8_t[c.bytes.size()];
    std::copy(c.bytes.begin(), c.bytes.end(), heap);
    EXPECT_FALSE(parseAv1Obus(heap, c.bytes.size(), obus)) << c.what;
    EXPECT_EQ(obus.size(), c.recordsKept) << c.what;
    EXPECT_TRUE(extractAv1SequenceHeader(heap, c.bytes.size()).empty()) << c.what;
    delete[] heap;
  }
}

// A heap copy of exactly the right size lets sanitizers catch overreads.
struct HeapBytes {
  // For an empty input the pointer is non-null with size 0, a different case from the null pointer
  // that some tests pass separately.
  explicit HeapBytes(const Bytes& b) : size(b.size()), data(new std::uint8_t[b.size()]) {
    std::copy(b.begin(), b.end(), data.get());
  }
  std::size_t size;
  std::unique_ptr<std::uint8_t[]> data;
};

// Each OBU prints as its name, or its type number if it has no name, followed by the payload size
// without the extension byte. The notes about a missing or bad size bring their own leading space,
// even at the start of the text. A set forbidden bit is ignored here, although the parser fails on
// it.
TEST(Av1Obu, DescribesEachObuAndStopsAtOneThatDoesNotFit) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x12, 0x00, 0x0A, 0x02, 0x11, 0x22, 0x32, 0x03, 0x1, 0x2, 0x3}, "TD(0) SEQ(2) FRAME(3)"},
      {{0x36, 0x28, 0x03, 0xA, 0xB, 0xC}, "FRAME(3)"},  // extension byte
      {{0x12, 0x00, 0x30, 0x1, 0x2}, "TD(0) (no size field) FRAME(2)"},
      {{0x20, 0x1, 0x2, 0x3}, " (no size field) TILES(3)"},
      {{0x02, 0x00, 0x0A, 0x00, 0x1A, 0x00, 0x2A, 0x00, 0x3A, 0x00, 0x42, 0x00, 0x4A, 0x00, 0x7A,
        0x00},
       "0(0) SEQ(0) FHDR(0) META(0) RFHDR(0) TLIST(0) 9(0) PAD(0)"},
      {{0x92, 0x00}, "TD(0)"},                                     // forbidden bit ignored
      {{0x12, 0x00, 0x32, 0x05, 0x01, 0x02}, "TD(0) <bad size>"},  // payload too large
      {{0x12, 0x00, 0x36}, "TD(0) <bad size>"},                    // extension byte cut off
      {{0x12, 0x00, 0x32, 0x80}, "TD(0) <bad size>"},              // size field cut off
      {{0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, " <bad size>"},  // 9-byte size
      {{0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, " <bad size>"},
  };
  for (const Case& c : cases) {
    HeapBytes heap(c.bytes);
    EXPECT_EQ(describeAv1Obus(heap.data.get(), heap.size), c.text)
        << ::testing::PrintToString(c.bytes);
  }
  EXPECT_EQ(describeAv1Obus(nullptr, 0), "");
}

// Two separate results: whether a sequence header comes first, and whether the bytes read up to
// that answer were well formed. Reaching a frame or frame header settles it as false but parsed.
// The 0xFF after a sequence header does no harm because the search has already ended.
TEST(Av1Obu, SequenceHeaderMustComeBeforeTheFirstFrame) {
  struct Case {
    Bytes bytes;
    bool first;
    bool parsed;
  };
  const Case cases[] = {
      {{0x12, 0x00, 0x0A, 0x01, 0x11, 0x32, 0x01, 0x1}, true, true},
      {{0x0A, 0x01, 0x11, 0xFF}, true, true},            // what follows it is not read
      {{0x12, 0x00, 0x32, 0x01, 0x1, 0x0A, 0x01, 0x11}, false, true},  // frame first
      {{0x1A, 0x01, 0x1, 0x0A, 0x01, 0x11}, false, true},              // frame header first
      {{0x12, 0x00, 0x2A, 0x01, 0x5}, false, true},                    // no frame at all
      {{}, false, true},
      {{0x12, 0x00, 0x8A, 0x01, 0x11}, false, false},                  // forbidden bit
      {{0x12, 0x00, 0x0A, 0x05, 0x11}, false, false},                  // payload too large
      {{0x12, 0x00, 0x0E}, false, false},                              // extension byte cut off
      {{0x0A, 0x80}, false, false},                                    // size field cut off
      {{0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, false},
  };
  for (const Case& c : cases) {
    HeapBytes heap(c.bytes);
    // Starts as the opposite of the expected value, so the check fails if the function does not
    // set it.
    bool parsed = !c.parsed;
    EXPECT_EQ(av1HasSequenceHeaderFirst(heap.data.get(), heap.size, parsed), c.first)
        << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(parsed, c.parsed) << ::testing::PrintToString(c.bytes);
  }
}

// Eight bytes is the longest size accepted, even for a value that needs one. The payload starts
// after one header byte and eight size bytes, at 9.
TEST(Av1Obu, EightByteLeb128IsAccepted) {
  // Non-minimal 8-byte encoding of 2; last byte has bit 7 clear.
  const Bytes b{0x32, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0xAA, 0xBB};
  std::vector<Av1ObuInfo> obus;
  ASSERT_TRUE(parse(b, obus));
  ASSERT_EQ(obus.size(), 1u);
  EXPECT_EQ(obus[0].payloadOffset, 9u);
  EXPECT_EQ(obus[0].payloadSize, 2u);
}

// The size flag is switched on in the header, 0x08 becoming 0x0A, and the length 5 is inserted.
// The payload is everything after the header byte, since the original has no size.
TEST(Av1Obu, ExtractsUnsizedSequenceHeaderInSizedForm) {
  const Bytes b{0x12, 0x00, 0x08, 0x00, 0x00, 0x00, 0x42, 0xAB};
  const Bytes seq = extractAv1SequenceHeader(b.data(), b.size());
  EXPECT_EQ(seq, (Bytes{0x0A, 0x05, 0x00, 0x00, 0x00, 0x42, 0xAB}));
}

TEST(Av1Obu, ExtractsFirstOfTwoSequenceHeadersAndShortensTheSize) {
  // First header with a two-byte size field for 2 bytes, then a second one.
  const Bytes b{0x0A, 0x82, 0x00, 0x11, 0x22, 0x0A, 0x01, 0x33};
  // The size 0x82 0x00 is a two-byte form of 2 and comes out as the single byte 0x02. The second
  // header is not copied.
  EXPECT_EQ(extractAv1SequenceHeader(b.data(), b.size()), (Bytes{0x0A, 0x02, 0x11, 0x22}));
}

TEST(Av1Obu, RoundTripThroughSizedForm) {
  // Mixed forms in, all sized out; parsing the output gives the same
  // types, extension bytes and payloads.
  const Bytes in{0x12, 0x00, 0x0E, 0x99, 0x83, 0x00, 0x7, 0x8, 0x9, 0x30, 0x5, 0x6};
  std::vector<Av1ObuInfo> a;
  ASSERT_TRUE(parse(in, a));
  Bytes out;
  // The records hold offsets into `in`, so they must be passed with that same buffer. The size
  // 0x83 0x00 shrinks to 0x03, and the unsized 0x30 becomes 0x32 followed by 0x02.
  for (const Av1ObuInfo& obu : a) appendAv1ObuWithSize(in.data(), obu, out);
  EXPECT_EQ(out, (Bytes{0x12, 0x00, 0x0E, 0x99, 0x03, 0x7, 0x8, 0x9, 0x32, 0x02, 0x5, 0x6}));
  std::vector<Av1ObuInfo> b;
  ASSERT_TRUE(parse(out, b));
  // Asserted because the loop indexes both lists by the length of the first.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].type, b[i].type);
    EXPECT_EQ(a[i].headerSize, b[i].headerSize);
    // Payload bytes are compared, not offsets, because rewriting the size fields moves them: the
    // second payload starts at 6 in the input and at 5 in the output.
    EXPECT_EQ(Bytes(in.begin() + a[i].payloadOffset,
                    in.begin() + a[i].payloadOffset + a[i].payloadSize),
              Bytes(out.begin() + b[i].payloadOffset,
                    out.begin() + b[i].payloadOffset + b[i].payloadSize));
  }
}

}  // namespace
}  // namespace halvit
