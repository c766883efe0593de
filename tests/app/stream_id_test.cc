// Stream ids: their text form, and that every word of the seed counts, so
// ids of different runs do not repeat after a few ten thousand sources.
#include "app/stream_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace halvit {
namespace {

TEST(StreamId, FreshIdsHaveTheirFormAndDiffer) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = freshStreamId();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(StreamId, DigitsAreTheEnginesLowFourBits) {
  std::mt19937_64 a(7);
  std::mt19937_64 b(7);
  const std::string digits = randomHexDigits(a, 5);
  ASSERT_EQ(digits.size(), 5u);
  for (char d : digits) EXPECT_EQ(d, "0123456789abcdef"[b() & 15]);
}

// A seed of one 32-bit value gives at most 2^32 id sequences: two runs whose
// entropy agrees in its first word would then make the same ids.
TEST(StreamId, EveryWordOfTheEntropyChangesTheIds) {
  const auto idsFrom = [](std::size_t differingWord) {
    std::size_t drawn = 0;
    std::mt19937_64 engine = seededStreamIdEngine([&drawn, differingWord] {
      return drawn++ == differingWord ? 0xdeadbeefu : 0x12345678u;
    });
    return streamIdFrom(engine) + streamIdFrom(engine);
  };
  const std::string base = idsFrom(static_cast<std::size_t>(-1));
  for (std::size_t word : {0u, 1u, 2u, 100u, 311u})
    EXPECT_NE(idsFrom(word), base) << "entropy word " << word << " made no difference";
}

}  // namespace
}  // namespace halvit
