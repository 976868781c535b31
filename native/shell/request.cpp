#include "shell/request.hpp"

#include <array>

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
