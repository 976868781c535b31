/*
 * Reads the JSON value of each IPC argument into the typed value its arg kind names, and builds
 * the rejection texts that extract_arg wraps around a refusal. Each kind's read passes the work to
 * a shared reader in the anonymous namespace. A reader answers "invalid type" when the JSON kind
 * is wrong and "invalid value" when the kind fits but the number is out of range, with describe
 * naming the offending value. The reason ends up nested in invalid_args_text, e.g. "invalid args
 * `n` for command `x`: invalid value: integer `-1`, expected u32".
 */
#include "shell/command_args.hpp"

#include <limits>

#include "base/short_prefix.hpp"

namespace zelquin::shell {

using json = nlohmann::ordered_json;

std::string command_not_found_text(std::string_view command) {
  // Only this text passes the name through short_prefix; the other texts insert their names whole.
  return "Command " + short_prefix(command) + " not found";
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

namespace {

// How a mismatching value is named in a reason: its kind and, for scalars, the value itself.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case json::value_t::string:
      // The string is dumped with its quotes and escapes before short_prefix sees it.
      return "string " + short_prefix(value.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Failure invalid_type(const json& value, std::string_view expected) {
  return Failure{"invalid type: " + describe(value) + ", expected " + std::string(expected)};
}

Failure invalid_value(const json& value, std::string_view expected) {
  return Failure{"invalid value: " + describe(value) + ", expected " + std::string(expected)};
}

// Integers only: a number with a fraction (even .0) is never an integer here.
Outcome<uint32_t> read_u32(const json& value) {
  constexpr std::string_view kExpected = "u32";
  // is_number_integer holds for signed and unsigned integers alike.
  if (!value.is_number_integer()) return invalid_type(value, kExpected);
  // A negative signed value must be refused before the unsigned read below, which would wrap it:
  // -1 would read back as 18446744073709551615 and then fail only as too large.
  if (!value.is_number_unsigned() && value.get<int64_t>() < 0) return invalid_value(value, kExpected);
  const auto number = value.get<uint64_t>();
  // 4294967295 passes; 4294967296 is refused as an invalid value, not an invalid type.
  if (number > std::numeric_limits<uint32_t>::max()) return invalid_value(value, kExpected);
  return static_cast<uint32_t>(number);
}

Outcome<int64_t> read_i64(const json& value) {
  constexpr std::string_view kExpected = "i64";
  // Unsigned is checked first, because values above the i64 maximum (e.g. 9223372036854775808)
  // exist only as unsigned and would turn negative if cast.
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return invalid_value(value, kExpected);
    }
    return static_cast<int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<int64_t>();  // signed
  // Floats (even 3.0), strings, booleans, null and containers all land here.
  return invalid_type(value, kExpected);
}

// The expected text is a parameter so OptionalText can name "a string or null" in its refusal.
Outcome<std::string> read_text(const json& value, std::string_view expected = "a string") {
  if (!value.is_string()) return invalid_type(value, expected);
  return Outcome<std::string>::success(value.get<std::string>());
}

template <typename Item, typename Read>
Outcome<std::vector<Item>> read_list(const json& value, Read read) {
  // A non-array fails as a whole before any element is read; the elements are left to collect with
  // the given reader.
  if (!value.is_array()) return invalid_type(value, "a sequence");
  return collect(value, read);
}

}  // namespace

namespace arg {

Outcome<std::string> Text::read(const json& value) { return read_text(value); }

Outcome<uint32_t> U32::read(const json& value) { return read_u32(value); }

Outcome<int64_t> I64::read(const json& value) { return read_i64(value); }

Outcome<std::optional<std::string>> OptionalText::read(const json& value) {
  // An explicit null gives the same empty optional that extract_arg gives for an absent key.
  if (value.is_null()) return std::optional<std::string>{};
  auto text = read_text(value, "a string or null");
  if (!text.ok()) return Failure{text.error()};
  return std::optional<std::string>(std::move(text).value());
}

Outcome<std::optional<int64_t>> OptionalI64::read(const json& value) {
  if (value.is_null()) return std::optional<int64_t>{};
  auto number = read_i64(value);
  if (!number.ok()) return Failure{number.error()};
  return std::optional<int64_t>(number.value());
}

Outcome<std::vector<std::string>> TextList::read(const json& value) {
  return read_list<std::string>(value, [](const json& element) { return read_text(element); });
}

Outcome<std::vector<uint32_t>> U32List::read(const json& value) {
  return read_list<uint32_t>(value, read_u32);
}

// Any JSON passes unchanged, null included, so this kind never refuses.
Outcome<json> Json::read(const json& value) { return value; }

Outcome<AccountLoginReq> LoginRequest::read(const json& value) {
  // The six text fields are optional: an absent key leaves the field as default-constructed, but a
  // present one must be a string. Keys not listed here are ignored.
  if (!value.is_object()) return invalid_type(value, "struct AccountLoginReq");
  AccountLoginReq request;
  const std::pair<const char*, std::string*> texts[] = {
      {"account", &request.account}, {"areaCode", &request.areaCode}, {"phoneNumber", &request.phoneNumber},
      {"email", &request.email},     {"password", &request.password}, {"verifyCode", &request.verifyCode},
  };
  for (const auto& [key, field] : texts) {
    const auto found = value.find(key);
    if (found == value.end()) continue;
    auto text = read_text(*found);
    // The reason is passed on without the field's name, so a bad `email` reads only as e.g.
    // "invalid type: integer `5`, expected a string".
    if (!text.ok()) return Failure{text.error()};
    *field = std::move(text).value();
  }
  const auto platform = value.find("platformID");
  // platformID is the only required member; it is read with the i64 rules.
  if (platform == value.end()) return Failure{"missing field `platformID`"};
  auto number = read_i64(*platform);
  if (!number.ok()) return Failure{number.error()};
  request.platformID = number.value();
  return request;
}

}  // namespace arg
}  // namespace zelquin::shell
