#pragma once

// A JSON value as text, exactly as the library's dump() writes it (no spaces, UTF-8 as it is). Strings of
// printable ASCII without quotes or backslashes, which is every base64 value, are copied whole instead of
// through the library's escaping, which looks at a character at a time; answers carry Welcomes and
// commits of large groups.

#include <nlohmann/json.hpp>
#include <string>

namespace zelquin::shell {

std::string json_text(const nlohmann::ordered_json& value);

// Whether `text` is written into a JSON string as it is: printable ASCII, no quote, no backslash.
bool is_plain_json_string(std::string_view text);

}  // namespace zelquin::shell
