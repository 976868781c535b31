#include "shell/request.hpp"

#include <array>

namespace zelquin::shell {

using json = nlohmann::ordered_json;

namespace {

// Builds the value as the library's own parser does, and stops at the first object or array past the
// depth limit.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  explicit DepthLimitedBuilder(json& result) : Base(result, false) {}

  bool start_object(std::size_t size) { return enter() && Base::start_object(size); }
  bool start_array(std::size_t size) { return enter() && Base::start_array(size); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool too_deep() const { return too_deep_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxRequestDepth) return true;
    too_deep_ = true;
    return false;
  }

  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

std::string request_too_long_text(const RequestRules& rules) {
  return std::string(rules.refused) + "request longer than " + std::to_string(rules.max_bytes) + " bytes";
}

Result<json, std::string> parse_request(std::string_view text, const RequestRules& rules) {
  if (text.size() > rules.max_bytes) return request_too_long_text(rules);
  json request;
  DepthLimitedBuilder builder(request);
  const bool parsed = json::sax_parse(text, &builder, json::input_format_t::json, false);
  if (builder.too_deep())
    return std::string(rules.refused) + "request nested deeper than " + std::to_string(kMaxRequestDepth) +
           " levels";
  if (!parsed || builder.is_errored() || !request.is_object() || !request.contains("cmd") ||
      !request["cmd"].is_string())
    return std::string(rules.refused) + std::string(rules.malformed);
  return request;
}

LineRead read_request_line(std::istream& in, std::string& line, std::size_t max_bytes) {
  // A large line read before gives its memory back.
  if (line.capacity() > (std::size_t{1} << 20)) {
    std::string().swap(line);
  } else {
    line.clear();
  }
  // Read in runs up to the newline (the stream finds it within its buffer), not a character at a time:
  // a Welcome into a large group is a request of several hundred kilobytes.
  std::array<char, 64 * 1024> run;
  bool read_any = false;
  bool too_long = false;
  for (;;) {
    in.getline(run.data(), static_cast<std::streamsize>(run.size()));
    const auto extracted = static_cast<std::size_t>(in.gcount());
    const bool ended = in.eof();
    // Without end of input, a failure means the run filled up before the line ended.
    const bool run_full = !ended && in.fail();
    const bool newline = !ended && !run_full;
    read_any = read_any || extracted > 0;
    const std::size_t kept = newline ? extracted - 1 : extracted;
    if (!too_long && line.size() + kept > max_bytes) {
      too_long = true;
      std::string().swap(line);
    }
    if (!too_long) line.append(run.data(), kept);
    if (run_full) {
      in.clear();
      continue;
    }
    if (!read_any) return LineRead::end;
    return too_long ? LineRead::too_long : LineRead::line;
  }
}

}  // namespace zelquin::shell
