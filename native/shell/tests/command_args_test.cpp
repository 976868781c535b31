/*
 * Checks extract_arg for each argument kind: a value is read from an object under key "k" for a
 * command named "cmd", and either comes back as the kind's value or as a refusal text that starts
 * with a fixed prefix naming the key and the command. Also covers lists, absent keys, bytes
 * payloads and reading LoginRequest directly.
 */
#include "shell/command_args.hpp"

#include <gtest/gtest.h>

namespace zelquin::shell {
namespace {

using json = nlohmann::ordered_json;

// Turns any read value back into JSON so every kind can be compared as one dumped text.
template <typename T>
json as_json(const T& value) {
  return json(value);
}
// Optional kinds dump an absent value as null, which is how the tests tell an accepted null from a
// refusal.
template <typename T>
json as_json(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// Reads `value` under key "k" with the given kind; answers the value as JSON or "!" + the rejection.
template <typename Kind>
std::string read(const json& value) {
  // The value is wrapped as {"k": value}, so each case goes through the same key lookup a real
  // call uses.
  auto got = extract_arg<Kind>(json{{"k", value}}, "cmd", "k");
  // The leading "!" keeps refusals from colliding with any accepted value's dump.
  if (!got.ok()) return "!" + got.error();
  return as_json(got.value()).dump();
}

TEST(CommandArgs, ScalarKindsAcceptAndRefuse) {
  const std::string prefix = "!invalid args `k` for command `cmd`: ";
  EXPECT_EQ(read<arg::U32>(0), "0");
  EXPECT_EQ(read<arg::U32>(4294967295u), "4294967295");
  // 4294967296 is one past the u32 maximum, so it is refused as a value, not as a type.
  EXPECT_EQ(read<arg::U32>(4294967296u), prefix + "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read<arg::U32>(-1), prefix + "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read<arg::U32>(1.5), prefix + "invalid type: floating point `1.5`, expected u32");
  // "2.0" stays a floating point number after parsing, and a float is refused even when its value
  // is whole.
  EXPECT_EQ(read<arg::U32>(json::parse("2.0")), prefix + "invalid type: floating point `2.0`, expected u32");
  EXPECT_EQ(read<arg::U32>("3"), prefix + "invalid type: string \"3\", expected u32");
  // A long string is quoted by its start only, cut before a whole character ("é" is two bytes).
  EXPECT_EQ(read<arg::U32>(std::string(62, 'a') + "é" + std::string(1000, 'b')),
            prefix + "invalid type: string \"" + std::string(62, 'a') + "…, expected u32");

  // Both i64 bounds are accepted exactly.
  EXPECT_EQ(read<arg::I64>(json::parse("-9223372036854775808")), "-9223372036854775808");
  EXPECT_EQ(read<arg::I64>(json::parse("9223372036854775807")), "9223372036854775807");
  // One past the i64 maximum can only be held unsigned, and it is refused as a value.
  EXPECT_EQ(read<arg::I64>(json::parse("9223372036854775808")),
            prefix + "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read<arg::I64>(true), prefix + "invalid type: boolean `true`, expected i64");

  // An empty string is still a string and is accepted.
  EXPECT_EQ(read<arg::Text>(""), "\"\"");
  EXPECT_EQ(read<arg::Text>(nullptr), prefix + "invalid type: null, expected a string");
  EXPECT_EQ(read<arg::Text>(5), prefix + "invalid type: integer `5`, expected a string");

  // For optional kinds, null is accepted as absence rather than refused.
  EXPECT_EQ(read<arg::OptionalText>(nullptr), "null");
  EXPECT_EQ(read<arg::OptionalText>("x"), "\"x\"");
  EXPECT_EQ(read<arg::OptionalText>(5), prefix + "invalid type: integer `5`, expected a string or null");
  EXPECT_EQ(read<arg::OptionalI64>(nullptr), "null");
  EXPECT_EQ(read<arg::OptionalI64>(-7), "-7");
  EXPECT_EQ(read<arg::Json>(nullptr), "null");
}

TEST(CommandArgs, ListsCheckEveryElement) {
  const std::string prefix = "!invalid args `k` for command `cmd`: ";
  EXPECT_EQ(read<arg::TextList>(json::array()), "[]");
  EXPECT_EQ(read<arg::TextList>(json{"a", "b"}), R"(["a","b"])");
  // One bad element refuses the whole list, and the message names the element's own type.
  EXPECT_EQ(read<arg::TextList>(json{"a", 1}), prefix + "invalid type: integer `1`, expected a string");
  // A lone string is not taken as a one-element list.
  EXPECT_EQ(read<arg::TextList>("a"), prefix + "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(read<arg::U32List>(json{0, 4294967295u}), "[0,4294967295]");
  // Elements get the same range check as a lone u32.
  EXPECT_EQ(read<arg::U32List>(json{1, -1}), prefix + "invalid value: integer `-1`, expected u32");
}

TEST(CommandArgs, AbsenceAndBytesPayload) {
  // A missing required key gets its own message, distinct from a type error.
  EXPECT_EQ(extract_arg<arg::Text>(json::object(), "cmd", "k").error(),
            "invalid args `k` for command `cmd`: command cmd missing required key k");
  // Even the any-JSON kind requires the key to be present; a null value counts as present, but an
  // absent key does not.
  EXPECT_EQ(extract_arg<arg::Json>(json{{"other", 1}}, "cmd", "k").error(),
            "invalid args `k` for command `cmd`: command cmd missing required key k");
  // An absent optional key is not an error: it reads as an empty optional.
  EXPECT_FALSE(extract_arg<arg::OptionalText>(json::object(), "cmd", "k").value().has_value());
  // A bytes payload has no keys, so every keyed argument refuses it, optional ones included.
  EXPECT_EQ(
      extract_arg<arg::OptionalText>(BytesPayload{"\x01\x02"}, "cmd", "k").error(),
      "invalid args `k` for command `cmd`: command cmd expected a value for key k but the IPC call used a "
      "bytes payload");
}

TEST(CommandArgs, AccountLoginRequest) {
  // Keys the record does not know ("x") are ignored, and an absent email reads as empty.
  auto full = arg::LoginRequest::read(json{{"account", "a"}, {"password", "p"}, {"platformID", 5}, {"x", 1}});
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.value().account, "a");
  EXPECT_EQ(full.value().password, "p");
  EXPECT_EQ(full.value().email, "");
  EXPECT_EQ(full.value().platformID, 5);
  // Read directly, LoginRequest errors carry no command prefix, only the field's own problem.
  EXPECT_EQ(arg::LoginRequest::read(json{{"account", "a"}}).error(), "missing field `platformID`");
  // Its string fields refuse null outright rather than treating it as absent.
  EXPECT_EQ(arg::LoginRequest::read(json{{"account", nullptr}, {"platformID", 5}}).error(),
            "invalid type: null, expected a string");
  EXPECT_EQ(arg::LoginRequest::read(json{{"platformID", "5"}}).error(),
            "invalid type: string \"5\", expected i64");
  // Anything but an object is refused.
  EXPECT_FALSE(arg::LoginRequest::read(json::array()).ok());
}

}  // namespace
}  // namespace zelquin::shell
