#pragma once

// The one parser of requests, for the page's IPC messages and the command host's lines alike: a JSON
// object with a string "cmd", refused when it is longer, wider or nested deeper than the program handles.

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
// The largest requests carry one MLS input at the engine's own bound (8 MiB, about 11.2 MB as base64), or
// a batch of messages that the IM core cuts to fit; a longer line is refused before it is parsed.
inline constexpr std::size_t kDefaultMaxRequestBytes = std::size_t{16} << 20;
// Values are counted while parsing, before the whole request is built: the widest real requests are the
// batches of at most 1000 messages or key packages.
inline constexpr std::size_t kMaxRequestValues = 100'000;
// Requests are records of a few named keys; an object of many keys costs a search among them per key.
inline constexpr std::size_t kMaxRequestObjectKeys = 1'000;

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
