#include "shell/bounded_json.hpp"

#include <optional>
#include <vector>

namespace zelquin::shell {

using json = nlohmann::ordered_json;

namespace {

// Counts as it builds; the first value past a bound ends the parse with the reason kept.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  BoundedBuilder(json& result, const JsonBounds& bounds) : Base(result, false), bounds_(bounds) {}

  bool null() { return value() && Base::null(); }
  bool boolean(bool b) { return value() && Base::boolean(b); }
  bool number_integer(number_integer_t n) { return value() && Base::number_integer(n); }
  bool number_unsigned(number_unsigned_t n) { return value() && Base::number_unsigned(n); }
  bool number_float(number_float_t n, const string_t& text) { return value() && Base::number_float(n, text); }
  bool string(string_t& s) { return value() && Base::string(s); }
  bool binary(binary_t& b) { return value() && Base::binary(b); }

  bool start_object(std::size_t size) {
    if (!value() || !enter()) return false;
    keys_.push_back(0);
    return Base::start_object(size);
  }
  bool key(string_t& name) {
    // Refused before the member is added: the ordered object searches every key it holds for each new one.
    if (++keys_.back() > bounds_.max_object_keys) return refuse(JsonRefusal::too_many_keys);
    return Base::key(name);
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t size) { return value() && enter() && Base::start_array(size); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

  std::optional<JsonRefusal> refusal() const { return refusal_; }

 private:
  bool value() { return ++values_ <= bounds_.max_values || refuse(JsonRefusal::too_many_values); }
  bool enter() { return ++depth_ <= bounds_.max_depth || refuse(JsonRefusal::too_deep); }
  bool refuse(JsonRefusal why) {
    refusal_ = why;
    return false;
  }

  const JsonBounds& bounds_;
  std::size_t values_ = 0;
  std::size_t depth_ = 0;
  std::vector<std::size_t> keys_;  // members so far of each object still open
  std::optional<JsonRefusal> refusal_;
};

}  // namespace

Result<json, JsonRefusal> parse_bounded_json(std::string_view text, const JsonBounds& bounds) {
  json value;
  BoundedBuilder builder(value, bounds);
  const bool parsed = json::sax_parse(text, &builder, json::input_format_t::json, false);
  if (const auto refusal = builder.refusal()) return Result<json, JsonRefusal>::failure(*refusal);
  if (!parsed || builder.is_errored()) return Result<json, JsonRefusal>::failure(JsonRefusal::malformed);
  return Result<json, JsonRefusal>::success(std::move(value));
}

}  // namespace zelquin::shell
