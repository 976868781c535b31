#pragma once

// The one parser of requests, for the page's IPC messages and the command host's lines alike: a JSON
// object with a string "cmd", refused when it is longer or nested deeper than the program handles.

#include <cstddef>
#include <istream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zelquin::shell {

// Deep enough for any real request; deeper values would exhaust the stack of the recursive copies and
// dumps that follow parsing.
inline constexpr std::size_t kMaxRequestDepth = 64;
inline constexpr std::size_t kDefaultMaxRequestBytes = std::size_t{64} << 20;

struct RequestRules {
  std::string_view refused;    // the start of every refusal text
  std::string_view malformed;  // what follows it for text that is not one request
  std::size_t max_bytes = kDefaultMaxRequestBytes;
};

// The request, or the refusal text.
Result<nlohmann::ordered_json, std::string> parse_request(std::string_view text, const RequestRules& rules);

// The refusal of a request past `max_bytes`.
std::string request_too_long_text(const RequestRules& rules);

enum class LineRead { line, too_long, end };

// Reads one line (without its newline) into `line`. A line past `max_bytes` is read to its end but not
// kept: `line` is left empty and its memory given back.
LineRead read_request_line(std::istream& in, std::string& line, std::size_t max_bytes);

}  // namespace zelquin::shell
