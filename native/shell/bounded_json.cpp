#include "shell/bounded_json.hpp"

#include <optional>
#include <vector>

#include "shell/json_text.hpp"

namespace zelquin::shell {

using json = nlohmann::ordered_json;

namespace {

// A string literal this long or longer, of plain symbols only (see is_plain_json_string), is taken from
// the text whole instead of through the library's lexer, which copies a string a character at a time; a
// Welcome into a large group is a string of several hundred kilobytes.
constexpr std::size_t kLongString = 1024;

// The long plain strings of a text, in order, and the text with each of them emptied. Both texts lex into
// the same tokens, so the parse of the second meets the same n-th string (keys counted) and is given it.
struct LongStrings {
  struct Taken {
    std::size_t ordinal;  // among the text's string literals, keys included
    std::string_view content;
  };
  std::vector<Taken> taken;
  std::string emptied;
};

std::optional<LongStrings> long_strings(std::string_view text) {
  LongStrings found;
  std::size_t ordinal = 0;
  std::size_t copied = 0;  // the text before this is in `emptied`
  for (std::size_t open = text.find('"'); open != std::string_view::npos; open = text.find('"', open)) {
    // A literal ends at the first quote no backslash escapes; one without an end leaves the rest to the
    // parse, which refuses it.
    // The next quote is found in one search; only a literal with a backslash before it is walked.
    std::size_t close = text.find('"', open + 1);
    const bool escapes = text.substr(open + 1, close - open - 1).find('\\') != std::string_view::npos;
    if (escapes) {
      close = open + 1;
      while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
    }
    if (close >= text.size()) break;
    const auto content = text.substr(open + 1, close - open - 1);
    if (!escapes && content.size() >= kLongString && is_plain_json_string(content)) {
      found.emptied.append(text.substr(copied, open + 1 - copied));
      found.taken.push_back({ordinal, content});
      copied = close;
    }
    ++ordinal;
    open = close + 1;
  }
  if (found.taken.empty()) return std::nullopt;
  found.emptied.append(text.substr(copied));
  return found;
}

// Counts as it builds; the first value past a bound ends the parse with the reason kept.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  BoundedBuilder(json& result, const JsonBounds& bounds, const std::vector<LongStrings::Taken>& taken)
      : Base(result, false), bounds_(bounds), taken_(taken) {}

  bool null() { return value() && Base::null(); }
  bool boolean(bool b) { return value() && Base::boolean(b); }
  bool number_integer(number_integer_t n) { return value() && Base::number_integer(n); }
  bool number_unsigned(number_unsigned_t n) { return value() && Base::number_unsigned(n); }
  bool number_float(number_float_t n, const string_t& text) { return value() && Base::number_float(n, text); }
  bool string(string_t& s) {
    restore(s);
    return value() && Base::string(s);
  }
  bool binary(binary_t& b) { return value() && Base::binary(b); }

  bool start_object(std::size_t size) {
    if (!value() || !enter()) return false;
    keys_.push_back(0);
    return Base::start_object(size);
  }
  bool key(string_t& name) {
    restore(name);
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
  // Gives the string its content when it is a long one taken out of the text.
  void restore(string_t& s) {
    if (next_taken_ < taken_.size() && taken_[next_taken_].ordinal == strings_) {
      s.assign(taken_[next_taken_].content);
      ++next_taken_;
    }
    ++strings_;
  }
  bool refuse(JsonRefusal why) {
    refusal_ = why;
    return false;
  }

  const JsonBounds& bounds_;
  const std::vector<LongStrings::Taken>& taken_;
  std::size_t next_taken_ = 0;
  std::size_t strings_ = 0;  // strings and keys met so far
  std::size_t values_ = 0;
  std::size_t depth_ = 0;
  std::vector<std::size_t> keys_;  // members so far of each object still open
  std::optional<JsonRefusal> refusal_;
};

}  // namespace

Result<json, JsonRefusal> parse_bounded_json(std::string_view text, const JsonBounds& bounds) {
  const auto long_ones = long_strings(text);
  static const std::vector<LongStrings::Taken> kNone;
  json value;
  BoundedBuilder builder(value, bounds, long_ones ? long_ones->taken : kNone);
  const bool parsed = json::sax_parse(long_ones ? std::string_view(long_ones->emptied) : text, &builder,
                                      json::input_format_t::json, false);
  if (const auto refusal = builder.refusal()) return Result<json, JsonRefusal>::failure(*refusal);
  if (!parsed || builder.is_errored()) return Result<json, JsonRefusal>::failure(JsonRefusal::malformed);
  return Result<json, JsonRefusal>::success(std::move(value));
}

}  // namespace zelquin::shell
