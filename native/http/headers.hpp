#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelquin::http {

// Request headers, sent in this order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Why these headers must not be sent, or none. A name or value holding CR, LF or NUL (or a name holding
// ':') would let a caller's text add headers or split the request, so it is refused before any transport.
std::optional<std::string> header_problem(const Headers& headers);

}  // namespace zelquin::http
