#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "zelquin_auth/result.hpp"

// Strict JSON reading for replies and arguments: one value, no key given twice, typed fields.
namespace zelquin::auth {

using Json = nlohmann::json;                 // object keys kept in ascending byte order
using OrderedJson = nlohmann::ordered_json;  // object keys kept in the order written

// Parses exactly one JSON value (surrounding white space allowed). A key given twice in any object is
// refused: an ambiguous reply is not guessed at. The error is the reader's description.
Result<Json> parse_strict(std::string_view text);

// Compact JSON text. Ill-formed UTF-8 inside strings is replaced rather than thrown on.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);

// Reads the fields of one JSON object into a record, remembering the first problem as its description.
class FieldReader {
 public:
  // `what` names the record in the description when the value is not an object.
  FieldReader(const Json& value, std::string_view what);

  // Each reader leaves `out` as it is when the key is absent; a present key of another type is an error.
  FieldReader& text(const char* key, std::string& out, bool required = false);
  FieldReader& i64(const char* key, int64_t& out, bool required = false);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const Json* find(const char* key, bool required);

  const Json& value_;
  std::string error_;
};

// The description of a value of the wrong type, e.g. "invalid type: null, expected a string".
std::string type_mismatch(const Json& found, std::string_view expected);

// True for a JSON integer that fits a signed 64-bit value.
bool is_i64(const Json& value);

}  // namespace zelquin::auth
