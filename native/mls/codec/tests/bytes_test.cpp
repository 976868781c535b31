/*
 * Tests the hex conversion, the constant-time comparison and the memory wiping that the rest of
 * the code uses on secret material.
 */
#include "mls/codec/bytes.hpp"

#include <gtest/gtest.h>

namespace mls {
namespace {

TEST(Bytes, HexRoundTripsAndRefusesBadInput) {
  // Upper-case digits are accepted, and to_hex writes lower case, so a round trip normalises case.
  auto bytes = from_hex("00ff7A").value();
  EXPECT_EQ(bytes, (Bytes{0x00, 0xff, 0x7a}));
  EXPECT_EQ(to_hex(bytes), "00ff7a");
  EXPECT_EQ(from_hex("abc").error().message, "hex string has an odd length");
  EXPECT_EQ(from_hex("zz").error().message, "hex string has a non-hex character");
}

TEST(Bytes, ConstantTimeEqualityComparesContentAndLength) {
  struct Case {
    Bytes a, b;
    bool equal;
  };
  // Inputs of different lengths compare unequal even when one is a prefix of the other; two empty
  // inputs compare equal.
  for (const auto& [a, b, equal] :
       {Case{{1, 2, 3}, {1, 2, 3}, true}, Case{{1, 2, 3}, {1, 2, 4}, false}, Case{{1, 2, 3}, {1, 2}, false},
        Case{{1, 2}, {1, 2, 0}, false}, Case{{}, {}, true}})
    EXPECT_EQ(equal_constant_time(a, b), equal) << to_hex(a) << " vs " << to_hex(b);
}

TEST(Bytes, SecureWipeClearsMemory) {
  std::uint8_t secret[4] = {1, 2, 3, 4};
  secure_wipe(secret, sizeof secret);
  for (auto byte : secret) EXPECT_EQ(byte, 0);
  SecureBytes key = to_secure(Bytes{9, 9});
  key.resize(1000);  // reallocation goes through the wiping allocator
  // Growing the buffer keeps the bytes it already held.
  EXPECT_EQ(key[0], 9);
}

}  // namespace
}  // namespace mls
