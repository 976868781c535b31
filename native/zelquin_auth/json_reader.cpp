/*
 * Strict JSON parsing and typed field reading. parse_strict runs the library parser with a
 * callback that keeps one key set per open object and records the first repeated key; the parse is
 * failed afterwards if one was found. FieldReader reads the fields of one object into caller
 * variables through chained calls. It keeps only the first error, and every read after that does
 * nothing.
 */
#include "zelquin_auth/json_reader.hpp"

#include <limits>
#include <set>
#include <vector>

namespace zelquin::auth {

Result<Json> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // insert returning false marks a repeated key, and only the first one is kept; for
        // example, {"a":1,"a":2} reports "duplicate field `a`".
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning true keeps every parsed value; the callback only observes.
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), watch);
    if (!duplicate.empty()) return "duplicate field `" + duplicate + "`";
    return value;
  } catch (const Json::exception& error) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
    std::string what = error.what();
    // For example, "[json.exception.parse_error.101] parse error at ..." becomes "parse error at
    // ...".
    if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return what;
  }
}

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

bool is_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    // Unsigned values above the int64 maximum, such as 2^63, are rejected.
    return value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  return value.is_number_integer();
}

std::string type_mismatch(const Json& found, std::string_view expected) {
  std::string shown = found.type_name();
  // Floats are labelled first; for example, 1.5 shows as "floating point `1.5`".
  if (found.is_number_float()) shown = "floating point `" + found.dump() + "`";
  if (found.is_number_integer()) shown = "integer `" + found.dump() + "`";
  return "invalid type: " + shown + ", expected " + std::string(expected);
}

FieldReader::FieldReader(const Json& value, std::string_view what) : value_(value) {
  if (!value.is_object()) error_ = type_mismatch(value, what);
}

const Json* FieldReader::find(const char* key, bool required) {
  // Once an error is set, later reads skip the lookup and leave their outputs untouched.
  if (!ok()) return nullptr;
  auto found = value_.find(key);
  if (found == value_.end()) {
    if (required) error_ = std::string("missing field `") + key + "`";
    return nullptr;
  }
  return &*found;
}

FieldReader& FieldReader::text(const char* key, std::string& out, bool required) {
  if (const Json* field = find(key, required)) {
    if (field->is_string()) {
      out = field->get<std::string>();
    } else {
      error_ = type_mismatch(*field, "a string") + " for `" + key + "`";
    }
  }
  return *this;
}

FieldReader& FieldReader::i64(const char* key, int64_t& out, bool required) {
  if (const Json* field = find(key, required)) {
    if (is_i64(*field)) {
      out = field->get<int64_t>();
    } else {
      error_ = type_mismatch(*field, "i64") + " for `" + key + "`";
    }
  }
  return *this;
}

}  // namespace zelquin::auth
