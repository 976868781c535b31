#include "shell/json_text.hpp"

#include <gtest/gtest.h>

#include "shell/bounded_json.hpp"

namespace zelquin::shell {
namespace {

using json = nlohmann::ordered_json;

const std::string kLong(5000, 'Q');  // past the length from which the parse takes a string whole

// Texts with long and short strings of every kind where they can stand: a value, a key, an item.
std::vector<std::string> texts() {
  const std::string escaped = kLong + "\\\"" + kLong + "\\n\\u00e9";
  const std::string unicode = kLong + "\xc3\xa9\xe4\xb8\xad";
  return {
      R"({"cmd":"e2ee_group_from_welcome","args":{"welcome":")" + kLong + R"("}})",
      R"({"a":")" + kLong + R"(","b":"short","c":[")" + kLong + R"(","",")" + escaped + R"("]})",
      R"({")" + kLong + R"(":")" + kLong + R"(x","k":{")" + kLong + R"(":1}})",
      R"([")" + unicode + R"(",")" + kLong + R"(",null,true,false,-12,18446744073709551615,1.5e300])",
      R"({"q":")" + escaped + R"(","r":")" + kLong + R"(","s":"\"","t":")" + kLong + R"("})",
      R"(")" + kLong + R"(")",
      R"({"emptied":"","long":")" + kLong + R"(","after":"/\t\\"})",
  };
}

constexpr JsonBounds kWide{64, 100000, 1000};

TEST(JsonText, ParsedAsTheLibraryParsesAndWrittenAsItWrites) {
  for (const auto& text : texts()) {
    SCOPED_TRACE(text.substr(0, 80));
    const json expected = json::parse(text);
    auto parsed = parse_bounded_json(text, kWide);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed.value(), expected);
    EXPECT_EQ(json_text(expected), expected.dump());
  }
  const json small = {{"ok", true},
                      {"value", {{"n", 3}, {"f", 0.1}, {"e", json::object()}, {"a", json::array()}}}};
  EXPECT_EQ(json_text(small), small.dump());
  // Text the library cannot write is refused the same way.
  EXPECT_THROW(json_text(json(kLong + "\xff")), json::type_error);
  EXPECT_THROW(json_text(json{{"\xc3", 1}}), json::type_error);
}

// Every byte value, at every place of a word and of the tail after the last whole word.
TEST(JsonText, PlainStringsAreExactlyThoseWrittenAsTheyAre) {
  for (int symbol = 0; symbol < 256; ++symbol) {
    const bool plain = symbol >= 0x20 && symbol <= 0x7e && symbol != '"' && symbol != '\\';
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, 'Q');
      text[at] = static_cast<char>(symbol);
      ASSERT_EQ(is_plain_json_string(text), plain) << symbol << " at " << at;
      if (plain) {
        EXPECT_EQ(json_text(json(text)), json(text).dump());
      }
    }
  }
  EXPECT_TRUE(is_plain_json_string(""));
}

// A long string taken whole leaves a malformed text malformed and every bound in place.
TEST(JsonText, LongStringsKeepRefusals) {
  struct Case {
    std::string text;
    JsonBounds bounds;
    JsonRefusal refusal;
  };
  const Case cases[] = {
      {R"({"a":")" + kLong, kWide, JsonRefusal::malformed},
      {R"({"a":")" + kLong + R"(",})", kWide, JsonRefusal::malformed},
      {R"({"a":")" + kLong + R"(" "b":1})", kWide, JsonRefusal::malformed},
      {R"({"a":")" + kLong + "\x01" + kLong + R"("})", kWide, JsonRefusal::malformed},
      {R"({"a":")" + kLong + R"(\q"})", kWide, JsonRefusal::malformed},
      {R"({")" + kLong + R"("})", kWide, JsonRefusal::malformed},
      {R"([")" + kLong + R"(",")" + kLong + R"(",")" + kLong + R"("])",
       {64, 3, 1000},
       JsonRefusal::too_many_values},
      {R"({"a":")" + kLong + R"(","b":")" + kLong + R"("})", {64, 100, 1}, JsonRefusal::too_many_keys},
      {R"([[[")" + kLong + R"("]]])", {2, 100, 1000}, JsonRefusal::too_deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + "…" + c.text.substr(c.text.size() - 20));
    auto parsed = parse_bounded_json(c.text, c.bounds);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.refusal);
  }
}

}  // namespace
}  // namespace zelquin::shell
