/*
 * Fixes the behaviour of the text helpers. trim is checked on Unicode white space and broken
 * bytes, and parse_i64 on signs, range and stray characters. percent_encode is checked on which
 * bytes are kept, first_chars on whole scalar values, and utf8_lossy on ill-formed bytes.
 */
#include "zelquin_auth/text.hpp"

#include <gtest/gtest.h>

namespace zelquin::auth {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  // U+3000 and U+00A0 are White_Space, so they are removed along with the ASCII blanks.
  EXPECT_EQ(trim(" \t\u3000dev-1\u00A0\n"), "dev-1");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("\xC3"), "\xC3");  // a broken sequence at an end stays
}

TEST(Text, ParseI64AcceptsOneSignAndDigitsWithinRange) {
  struct Case {
    const char* text;
    std::optional<int64_t> expected;
  };
  // One past INT64_MAX is refused, not clamped. Leading blanks, a second sign, a decimal point and
  // a hex prefix all give nothing.
  const Case cases[] = {{"42", 42},
                        {"+42", 42},
                        {"-42", -42},
                        {"9223372036854775807", INT64_MAX},
                        {"-9223372036854775808", INT64_MIN},
                        {"9223372036854775808", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"+-5", std::nullopt},
                        {"--5", std::nullopt},
                        {" 5", std::nullopt},
                        {"1.0", std::nullopt},
                        {"0x10", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_i64(c.text), c.expected) << c.text;
}

TEST(Text, PercentEncodeKeepsUnreservedAndWritesUpperHex) {
  EXPECT_EQ(percent_encode("a Z/9-._~"), "a%20Z%2F9-._~");
  EXPECT_EQ(percent_encode("é&="), "%C3%A9%26%3D");
}

TEST(Text, FirstCharsNeverCutsAScalarValue) {
  EXPECT_EQ(first_chars("aé李b", 3), "aé李");
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

TEST(Text, Utf8LossyReplacesIllFormedBytes) {
  EXPECT_EQ(utf8_lossy("ok\xFFé"), "ok\uFFFDé");
  // A lone lead byte becomes a single U+FFFD.
  EXPECT_EQ(utf8_lossy("\xC3"), "\uFFFD");
}

}  // namespace
}  // namespace zelquin::auth
