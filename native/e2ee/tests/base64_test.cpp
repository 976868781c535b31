/*
 * Checks that base64 decoding is strict: padding must be canonical, the input must form whole
 * quads, only the standard alphabet is allowed, and unused bits must be zero. Each refusal must
 * give an exact error text with the offending byte value and its offset. The file also checks that
 * encoding pads, that prefixes of all 256 byte values round-trip, and how an argument error is
 * worded.
 */
#include "e2ee/base64.hpp"

#include <gtest/gtest.h>

namespace zelquin::e2ee {
namespace {

using engine::Bytes;
using engine::to_bytes;

TEST(Base64Test, StrictDecodingTable) {
  // A case carries either expected bytes or an expected error text. The error is compared only
  // when bytes is none.
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: refused with `error`
    std::string error;
  };
  // The cases are grouped by which rule refuses them. Where an input breaks several rules, the
  // expected text pins down which check runs first.
  const Case cases[] = {
      {"", "", ""},
      {"QQ==", "A", ""},
      {"QUI=", "AB", ""},
      {"QUJD", "ABC", ""},
      {"QUJDRA==", "ABCD", ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      // Padding must be canonical.
      {"QQ", std::nullopt, "Invalid padding"},
      {"QUI", std::nullopt, "Invalid padding"},
      {"QQ=", std::nullopt, "Invalid padding"},
      {"QUJDRA", std::nullopt, "Invalid padding"},
      {"Q===", std::nullopt, "Invalid symbol 61, offset 1."},
      {"====", std::nullopt, "Invalid symbol 61, offset 0."},
      {"QQ=A", std::nullopt, "Invalid symbol 61, offset 2."},
      {"QQ==QQ==", std::nullopt, "Invalid symbol 61, offset 2."},
      {"QQ===", std::nullopt, "Invalid symbol 61, offset 2."},
      // One symbol too many for whole quads.
      {"Q", std::nullopt, "Invalid input length: 1"},
      {"QUJDR", std::nullopt, "Invalid input length: 5"},
      // Outside the alphabet: white space, URL-safe symbols.
      {"QU JD", std::nullopt, "Invalid symbol 32, offset 2."},
      {" QUJD", std::nullopt, "Invalid symbol 32, offset 0."},
      {"QUJD\n", std::nullopt, "Invalid symbol 10, offset 4."},
      {"A AA\n", std::nullopt, "Invalid symbol 10, offset 4."},  // a stray last symbol is reported first
      {"QUJD-_==", std::nullopt, "Invalid symbol 45, offset 4."},
      {"QUJD\r\nQUJD", std::nullopt, "Invalid symbol 13, offset 4."},
      // The first bad symbol of the whole quads is the one reported, wherever it lies among them.
      {"QUJDQUJDQUJDQ!JDQUJD", std::nullopt, "Invalid symbol 33, offset 13."},
      {"QUJD\x80UJDQU JQUJD", std::nullopt, "Invalid symbol 128, offset 4."},
      // Unused bits of the last symbol must be zero.
      {"QR==", std::nullopt, "Invalid last symbol 82, offset 1."},
      {"QUJ=", std::nullopt, "Invalid last symbol 74, offset 2."},
      {"QUJDRB==", std::nullopt, "Invalid last symbol 66, offset 5."},
  };
  // Decoding must succeed exactly when bytes is set. On success the bytes must be equal; on
  // refusal the error text must match exactly.
  for (const auto& c : cases) {
    const auto decoded = decode_base64(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
      EXPECT_EQ(decoded.value(), to_bytes(*c.bytes)) << c.text;
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
  }
}

TEST(Base64Test, EncodingPadsAndRoundTrips) {
  EXPECT_EQ(encode_base64(to_bytes("")), "");
  EXPECT_EQ(encode_base64(to_bytes("A")), "QQ==");
  EXPECT_EQ(encode_base64(to_bytes("AB")), "QUI=");
  EXPECT_EQ(encode_base64(to_bytes("ABC")), "QUJD");
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // A step of 37 tries lengths 0, 37, 74, 111, 148, 185 and 222. Their remainders mod 3 are 0, 1,
  // 2, 0, 1, 2, 0, so both padded forms and the unpadded form all round-trip.
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    const Bytes prefix(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
    const auto decoded = decode_base64(encode_base64(prefix));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.value(), prefix);
  }
}

// decode_argument puts "e2ee: bad base64 in " and the argument's key in front of the decoder's
// text, which is the form the command tests expect.
TEST(Base64Test, ArgumentErrorNamesTheKey) {
  EXPECT_EQ(decode_argument("plaintext", "QUJ").error(), "e2ee: bad base64 in plaintext: Invalid padding");
  EXPECT_EQ(decode_argument("groupId", "Zm9v").value(), to_bytes("foo"));
}

}  // namespace
}  // namespace zelquin::e2ee
