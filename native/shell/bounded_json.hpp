#pragma once

// JSON read under bounds. The value is built as the library's own parser builds it, but parsing stops at
// the first value past a bound, before the rest is built: a wide or deep text costs many times its own
// size once built (a value per element, a search among the keys before it per key), so the bounds are
// checked while it grows, not after.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.hpp"

namespace zelquin::shell {

struct JsonBounds {
  std::size_t max_depth;        // objects and arrays inside one another
  std::size_t max_values;       // every value of the text, containers included
  std::size_t max_object_keys;  // members of any one object
};

enum class JsonRefusal { malformed, too_deep, too_many_values, too_many_keys };

Result<nlohmann::ordered_json, JsonRefusal> parse_bounded_json(std::string_view text,
                                                               const JsonBounds& bounds);

}  // namespace zelquin::shell
