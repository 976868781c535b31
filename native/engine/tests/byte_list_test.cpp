/*
 * Checks encode_byte_list: a four-byte little-endian count, then each item as a four-byte
 * little-endian length followed by its bytes.
 */
#include "engine/byte_list.hpp"

#include <gtest/gtest.h>

namespace zelquin::engine {
namespace {

TEST(ByteListTest, EncodesCountThenLengthPrefixedItems) {
  struct Case {
    std::vector<Bytes> items;
    Bytes expected;
  };
  const Case cases[] = {
      {{}, {0, 0, 0, 0}},
      {{{}}, {1, 0, 0, 0, 0, 0, 0, 0}},
      {{{0xAB}, {}, {1, 2}}, {3, 0, 0, 0, 1, 0, 0, 0, 0xAB, 0, 0, 0, 0, 2, 0, 0, 0, 1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_byte_list(c.items), c.expected);

  // Lengths are little-endian over all four bytes.
  const Bytes big(0x0102 + 3, 7);
  const auto encoded = encode_byte_list(std::vector<Bytes>{big});
  ASSERT_EQ(encoded.size(), 8 + big.size());
  EXPECT_EQ(Bytes(encoded.begin() + 4, encoded.begin() + 8), (Bytes{0x05, 0x01, 0, 0}));
}

}  // namespace
}  // namespace zelquin::engine
