#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/managed_state.hpp"
#include "shell/outcome.hpp"

namespace zelquin::shell {

// What an IPC call carries as its arguments: a JSON value (normally an object of camelCase keys) or raw
// bytes. Commands read only named keys, so a bytes payload fails on the first key a command asks for.
struct BytesPayload {
  std::string bytes;
};
using Payload = std::variant<nlohmann::ordered_json, BytesPayload>;

// Argument kinds, one per row of the type table. Each reads one JSON value (none when the key is absent)
// into `type`, or answers the reason it was refused.
namespace arg {

struct Text {
  using type = std::string;
  static constexpr bool optional = false;
  static Outcome<type> read(const nlohmann::ordered_json& value);
};
struct U32 {
  using type = uint32_t;
  static constexpr bool optional = false;
  static Outcome<type> read(const nlohmann::ordered_json& value);
};
struct I64 {
  using type = int64_t;
  static constexpr bool optional = false;
  static Outcome<type> read(const nlohmann::ordered_json& value);
};
struct OptionalText {
  using type = std::optional<std::string>;
  static constexpr bool optional = true;
  static Outcome<type> read(const nlohmann::ordered_json& value);
};
struct OptionalI64 {
  using type = std::optional<int64_t>;
  static constexpr bool optional = true;
  static Outcome<type> read(const nlohmann::ordered_json& value);
};
struct TextList {
  using type = std::vector<std::string>;
  static constexpr bool optional = false;
  static Outcome<type> read(const nlohmann::ordered_json& value);
};
struct U32List {
  using type = std::vector<uint32_t>;
  static constexpr bool optional = false;
  static Outcome<type> read(const nlohmann::ordered_json& value);
};
struct Json {
  using type = nlohmann::ordered_json;
  static constexpr bool optional = false;
  static Outcome<type> read(const nlohmann::ordered_json& value);
};
struct LoginRequest {
  using type = AccountLoginReq;
  static constexpr bool optional = false;
  static Outcome<type> read(const nlohmann::ordered_json& value);
};

}  // namespace arg

// The rejection texts of the command surface.
std::string command_not_found_text(std::string_view command);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);

// Looks `key` up in the payload for `command`: the value, none when an optional key is absent, or the full
// rejection text.
template <typename Kind>
Outcome<typename Kind::type> extract_arg(const Payload& payload, std::string_view command,
                                         std::string_view key) {
  const auto* object = std::get_if<nlohmann::ordered_json>(&payload);
  if (object == nullptr) {
    return Failure{invalid_args_text(key, command, bytes_payload_text(command, key))};
  }
  const auto found = object->is_object() ? object->find(key) : object->end();
  if (found == object->end()) {
    if constexpr (Kind::optional) {
      return typename Kind::type{};
    } else {
      return Failure{invalid_args_text(key, command, missing_key_text(command, key))};
    }
  }
  auto read = Kind::read(*found);
  if (!read.ok()) return Failure{invalid_args_text(key, command, read.error())};
  return read;
}

}  // namespace zelquin::shell
