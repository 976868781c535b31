#include "shell/request.hpp"

#include "shell/bounded_json.hpp"

namespace zelquin::shell {

using json = nlohmann::ordered_json;

std::string request_too_long_text(const RequestRules& rules) {
  return std::string(rules.refused) + "request longer than " + std::to_string(rules.max_bytes) + " bytes";
}

Result<json, std::string> parse_request(std::string_view text, const RequestRules& rules) {
  if (text.size() > rules.max_bytes) return request_too_long_text(rules);
  auto parsed = parse_bounded_json(text, {kMaxRequestDepth, kMaxRequestValues, kMaxRequestObjectKeys});
  const auto refused = [&rules](std::string_view reason) {
    return std::string(rules.refused) + std::string(reason);
  };
  if (!parsed) {
    switch (parsed.error()) {
      case JsonRefusal::too_deep:
        return refused("request nested deeper than " + std::to_string(kMaxRequestDepth) + " levels");
      case JsonRefusal::too_many_values:
        return refused("request holds more than " + std::to_string(kMaxRequestValues) + " values");
      case JsonRefusal::too_many_keys:
        return refused("request has an object of more than " + std::to_string(kMaxRequestObjectKeys) +
                       " keys");
      case JsonRefusal::malformed:
        break;
    }
    return refused(rules.malformed);
  }
  auto& request = parsed.value();
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
    return refused(rules.malformed);
  return std::move(request);
}

LineRead read_request_line(std::istream& in, std::string& line, std::size_t max_bytes) {
  // A large line read before gives its memory back.
  if (line.capacity() > (std::size_t{1} << 20)) {
    std::string().swap(line);
  } else {
    line.clear();
  }
  std::streambuf* buffer = in.rdbuf();
  bool read_any = false;
  bool too_long = false;
  for (auto c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
    read_any = true;
    if (c == '\n') return too_long ? LineRead::too_long : LineRead::line;
    if (too_long) continue;
    if (line.size() == max_bytes) {
      too_long = true;
      std::string().swap(line);
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!read_any) return LineRead::end;
  return too_long ? LineRead::too_long : LineRead::line;
}

}  // namespace zelquin::shell
